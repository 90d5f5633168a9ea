#!/usr/bin/env bash
# Range statistics benchmark: each statistics table over the middle 10 % of the run against the same
# table over the whole run (target: range <= 1.5 x whole / 10 + 50 ms), on a 1024-rank trace of
# 20 M records, both timed in one run of bench-viewer-range.
# Smaller run: VSK_BENCH_RECORDS=2000000 bash bench/viewer-range/run.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

BUILD=${VSK_BUILD_DIR:-build}
RECORDS=${VSK_BENCH_RECORDS:-20000000}
RUNS=${VSK_BENCH_RUNS:-3}
DIR=${VSK_BENCH_DIR:-/tmp/vsk-bench-viewer-range}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j4 --target gen-trace bench-viewer-range >/dev/null
mkdir -p "$DIR"
trace=$DIR/n1024-r$RECORDS
[ -s "$trace.vsk" ] || "$BUILD/tools/gen-trace/gen-trace" -q -n 1024 -m 32 -r "$RECORDS" -o "$trace"
QT_QPA_PLATFORM=offscreen "$BUILD/bench/viewer-range/bench-viewer-range" "$trace.vsk" "$RUNS"
