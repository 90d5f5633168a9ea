#!/usr/bin/env bash
# Wait-state and imbalance benchmark: trace-report -w -l against loading the same trace with links
# and clock alignment, on a generated trace of about 1 GB with 1024 ranks (target: -w -l within
# 1.3 x the load). Prints the best and the median of RUNS runs of each, measured in this one run.
# A quick run: VSK_BENCH_BYTES=100M bash bench/analysis/run.sh; VSK_BENCH_PERF=1 adds a perf profile.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

BUILD=${VSK_BUILD_DIR:-build}
BYTES=${VSK_BENCH_BYTES:-1G}
RUNS=${VSK_BENCH_RUNS:-5}
DIR=${VSK_BENCH_DIR:-/tmp/vsk-bench-analysis}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j4 --target gen-trace bench-analysis >/dev/null
GEN=$BUILD/tools/gen-trace/gen-trace
mkdir -p "$DIR"
trace=$DIR/n1024-b$BYTES.vsk
[ -s "$trace" ] && [ "$trace" -nt "$GEN" ] || "$GEN" -q -n 1024 -m 32 -b "$BYTES" -o "${trace%.vsk}"
echo "trace: $(basename "$trace"), $(stat -L -c %s "$trace") bytes, cores: $(nproc)"
cat "$trace" >/dev/null  # into the page cache
"$BUILD/bench/analysis/bench-analysis" "$trace" "$RUNS"
# Where the time of -w -l goes, by function (when perf is installed and VSK_BENCH_PERF=1).
if [ "${VSK_BENCH_PERF:-0}" = 1 ] && command -v perf >/dev/null; then
    cmake --build "$BUILD" -j4 --target trace-report >/dev/null
    perf record -q -o "$DIR/perf.data" "$BUILD/report/trace-report" -w -l "$trace" >/dev/null 2>&1
    perf report -q -i "$DIR/perf.data" --no-children --sort symbol 2>/dev/null | head -25 | cut -c1-110
fi
