#!/usr/bin/env bash
# Statistics dialog benchmark: opening the send/receive matrix of a 1024-rank trace of 25 M records
# against trace-report -s on the same file (target <= 2x), both timed in one run of bench-dialogs.
# Smaller run: VSK_BENCH_RECORDS=2000000 bash bench/dialogs/run.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

BUILD=${VSK_BUILD_DIR:-build}
RECORDS=${VSK_BENCH_RECORDS:-25000000}
RUNS=${VSK_BENCH_RUNS:-3}
DIR=${VSK_BENCH_DIR:-/tmp/vsk-bench-dialogs}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j4 --target gen-trace trace-report bench-dialogs >/dev/null
mkdir -p "$DIR"
trace=$DIR/n1024-r$RECORDS
[ -s "$trace.vsk" ] || "$BUILD/tools/gen-trace/gen-trace" -q -n 1024 -m 32 -r "$RECORDS" -o "$trace"
cat "$trace.vsk" >/dev/null
QT_QPA_PLATFORM=offscreen "$BUILD/bench/dialogs/bench-dialogs" "$trace.vsk" "$BUILD/report/trace-report" "$RUNS"
