#!/usr/bin/env bash
# The window as a user meets it: start to the first complete diagram of the generated 1024-rank trace
# of 20 M records (about 820 MB) against cat, the event loop's longest wait meanwhile, and the
# Send-Recv dialog at 4096 ranks; all printed by one run of bench-viewer-window.
# Smaller run: VSK_BENCH_RECORDS=2000000 bash bench/viewer/run-window.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

BUILD=${VSK_BUILD_DIR:-build}
RECORDS=${VSK_BENCH_RECORDS:-20000000}
RUNS=${VSK_BENCH_RUNS:-4}
DIR=${VSK_BENCH_DIR:-/tmp/vsk-bench-window}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j4 --target gen-trace bench-viewer-window >/dev/null
mkdir -p "$DIR"
big=$DIR/n1024-m32-r$RECORDS
wide=$DIR/n4096-m64-r4000000
[ -s "$big.vsk" ] || "$BUILD/tools/gen-trace/gen-trace" -q -n 1024 -m 32 -r "$RECORDS" -o "$big"
[ -s "$wide.vsk" ] || "$BUILD/tools/gen-trace/gen-trace" -q -n 4096 -m 64 -r 4000000 -o "$wide"
cat "$big.vsk" "$wide.vsk" >/dev/null
QT_QPA_PLATFORM=offscreen "$BUILD/bench/viewer/bench-viewer-window" "$big.vsk" "$wide.vsk" "$RUNS"
