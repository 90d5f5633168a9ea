#!/usr/bin/env bash
# OTF2 benchmark on the 1 GB, 1024-rank generated trace: .vsk -> OTF2 records per second, and
# trace-report -t on the archive against the OTF2 library's own parallel local readers.
#   bash bench/otf2/run.sh            (quick: VSK_BENCH_BYTES=100M bash bench/otf2/run.sh)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
BUILD=${VSK_BUILD_DIR:-build}
BYTES=${VSK_BENCH_BYTES:-1G}
RUNS=${VSK_BENCH_RUNS:-3}
DIR=${VSK_BENCH_DIR:-/tmp/vsk-bench-otf2}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target gen-trace trace-report bench-otf2 >/dev/null
mkdir -p "$DIR"
trace=$DIR/n1024-b$BYTES
[ -s "$trace.vsk" ] || "$BUILD/tools/gen-trace/gen-trace" -q -n 1024 -m 32 -b "$BYTES" -o "$trace"
"$BUILD/bench/otf2/bench-otf2" "$trace.vsk" "$DIR/archive-$BYTES" "$BUILD/report/trace-report" "$RUNS"
