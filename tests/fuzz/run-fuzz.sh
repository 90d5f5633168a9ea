#!/usr/bin/env bash
# Runs each reader's fuzz target for a bounded time: run-fuzz.sh <build-dir> <seconds>.
# The build must be configured with -DVSK_FUZZ=ON (libFuzzer with clang, a plain driver
# otherwise). Exits 0 when no input crashed; otherwise shows the report of the failing input.
set -euo pipefail
if [ $# -lt 1 ]; then
    echo "usage: run-fuzz.sh <build-dir> [seconds]" >&2
    exit 2
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bin="$1/tests/fuzz"
seconds="${2:-20}"
for t in fuzz-seeds fuzz-trace fuzz-appdb; do
    if [ ! -x "$bin/$t" ]; then
        echo "run-fuzz.sh: $bin/$t not built (configure with -DVSK_FUZZ=ON)" >&2
        exit 2
    fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$bin/fuzz-seeds" "$work/corpus-trace" "$work/corpus-appdb"

status=0
for t in trace appdb; do
    echo "--- fuzz-$t for ${seconds} s"
    mkdir -p "$work/out-$t"
    # Allocations far beyond the input's size count as failures, as do slow inputs.
    if ! "$bin/fuzz-$t" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
            -malloc_limit_mb=256 -rss_limit_mb=2048 -dict="$here/$t.dict" \
            -artifact_prefix="$work/out-$t/" -print_final_stats=1 "$work/corpus-$t" 2>"$work/log-$t"; then
        status=1
        tail -n 30 "$work/log-$t" >&2
        for a in "$work/out-$t"/*; do
            [ -f "$a" ] || continue
            echo "--- failing input $(basename "$a") (hex):" >&2
            od -A d -t x1 "$a" | head -n 40 >&2
            VSK_FUZZ_VERBOSE=1 "$bin/fuzz-$t" "$a" >&2 || true
        done
    else
        grep -E "stat::number_of_executed_units|random inputs" "$work/log-$t" || true
    fi
done
exit $status
