#!/usr/bin/env bash
# Viewer heat map and image export: the statistics dialog opened on its "Map" tab for a 4096-rank
# trace (target 0.5 s) and the diagram exported as a PNG 4096 pixels wide for
# gen-trace -n 1024 -m 32 -r 20000000 (target 1 s), best and median of RUNS runs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

BUILD=${VSK_BUILD_DIR:-build}
RUNS=${VSK_BENCH_RUNS:-3}
DIR=${VSK_BENCH_DIR:-/tmp/vsk-bench-viewer-export}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j4 --target gen-trace bench-viewer-export >/dev/null
mkdir -p "$DIR"
[ -s "$DIR/n4096.vsk" ] || "$BUILD/tools/gen-trace/gen-trace" -q -n 4096 -m 64 -r 8000000 -o "$DIR/n4096"
[ -s "$DIR/n1024.vsk" ] || "$BUILD/tools/gen-trace/gen-trace" -q -n 1024 -m 32 -r 20000000 -o "$DIR/n1024"
QT_QPA_PLATFORM=offscreen "$BUILD/bench/viewer-export/bench-viewer-export" "$DIR/n4096.vsk" "$DIR/n1024.vsk" "$RUNS"
