#!/usr/bin/env bash
# Machine-readable output of trace-report against its text output, measured in this one run:
#   --format json of all six reports / the text output, 1024 ranks, ~1 GB (target: <= 1.2),
#   best and median of the per-round ratios (bench-formats, formats taking turns);
#   the same for csv, and for --compare (text and json) against a second trace;
#   peak memory of json / text on a 4096-rank trace (the n x n matrix streams: target ~1).
# Quick run: VSK_BENCH_BYTES=100M VSK_BENCH_RECORDS=2000000 bash bench/formats/run.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

BUILD=${VSK_BUILD_DIR:-build}
BYTES=${VSK_BENCH_BYTES:-1G}
RECORDS=${VSK_BENCH_RECORDS:-10000000}  # records of the 4096-rank trace
RUNS=${VSK_BENCH_RUNS:-7}
DIR=${VSK_BENCH_DIR:-/tmp/vsk-bench-formats}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j4 --target gen-trace trace-report bench-formats >/dev/null
GEN=$BUILD/tools/gen-trace/gen-trace
REPORT=$BUILD/report/trace-report
mkdir -p "$DIR"
gen() {
    local name=$1
    shift
    [ -s "$DIR/$name.vsk" ] || "$GEN" -q -o "$DIR/$name" "$@"
    echo "$DIR/$name.vsk"
}
main=$(gen "n1024-b$BYTES" -n 1024 -m 32 -b "$BYTES")
base=$(gen "n1024-b$BYTES-s2" -n 1024 -m 32 -b "$BYTES" -s 2)
wide=$(gen "n4096-r$RECORDS" -n 4096 -m 64 -r "$RECORDS")

echo "nproc: $(nproc)"
"$BUILD/bench/formats/bench-formats" "$main" "$RUNS" "$DIR/out" --compare "$base"

echo
peak() { /usr/bin/time -f '%M' -o "$DIR/rss" "$@" >"$DIR/out" 2>/dev/null || true; tail -1 "$DIR/rss"; }
t=$(peak "$REPORT" -t -s -p -c -b -f "$wide")
j=$(peak "$REPORT" --format json -t -s -p -c -b -f "$wide")
bytes=$(stat -c %s "$DIR/out")
rm -f "$DIR/out" "$DIR/rss"
awk -v t="$t" -v j="$j" -v b="$bytes" 'BEGIN {
    printf "4096 ranks: peak text %.1f MB, json %.1f MB (json output %.0f MB): json / text %.2f\n",
           t / 1024, j / 1024, b / 1048576, j / t }'
