#!/usr/bin/env bash
# Load benchmark: readTrace with links and clock alignment (what the viewer does) against reading
# the same cached file with cat, on a generated trace of about 1 GB with 1024 ranks. Prints, from
# this one run: the cores, the cat time, the best and the median load time of RUNS loads, the
# ratio of the best load to cat (target <= 6) and the peak memory over the file size (target <= 1).
# A quick run: VSK_BENCH_BYTES=100M bash bench/run-load.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD=${VSK_BUILD_DIR:-build}
BYTES=${VSK_BENCH_BYTES:-1G}
RUNS=${VSK_BENCH_RUNS:-5}
DIR=${VSK_BENCH_DIR:-/tmp/vsk-bench-load}
[ "$RUNS" -ge 5 ] || RUNS=5

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target gen-trace bench-load >/dev/null
GEN=$BUILD/tools/gen-trace/gen-trace
LOAD=$BUILD/bench/load/bench-load
mkdir -p "$DIR"
trace=$DIR/n1024-b$BYTES.vsk
[ -s "$trace" ] && [ "$trace" -nt "$GEN" ] || "$GEN" -q -n 1024 -m 32 -b "$BYTES" -o "${trace%.vsk}"
size=$(stat -L -c %s "$trace")

now() { date +%s.%N; }
cat "$trace" >/dev/null  # into the page cache
cats=()
for _ in $(seq "$RUNS"); do
    t0=$(now); cat "$trace" >/dev/null; t1=$(now)
    cats+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
done
loads=()
peak=0
for _ in $(seq "$RUNS"); do
    out=$("$LOAD" "$trace" 2>/dev/null)
    loads+=("$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$out")")
    p=$(sed -n 's/.*peak_rss=\([0-9]*\).*/\1/p' <<<"$out")
    [ "$p" -gt "$peak" ] && peak=$p
done
best() { printf '%s\n' "$@" | sort -g | head -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
catBest=$(best "${cats[@]}")
loadBest=$(best "${loads[@]}")
loadMedian=$(median "${loads[@]}")
ratio=$(awk -v a="$loadBest" -v b="$catBest" 'BEGIN { printf "%.2f", a / b }')
ratioMedian=$(awk -v a="$loadMedian" -v b="$catBest" 'BEGIN { printf "%.2f", a / b }')
memory=$(awk -v a="$peak" -v b="$size" 'BEGIN { printf "%.2f", a / b }')
verdict() { awk -v r="$1" -v hi="$2" 'BEGIN { print (r <= hi) ? "met" : "MISSED" }'; }

echo "trace:                    $(basename "$trace"), $size bytes"
echo "cores (nproc):            $(nproc)"
echo "cat, best of $RUNS:           ${catBest} s"
echo "load, best of $RUNS:          ${loadBest} s"
echo "load, median of $RUNS:        ${loadMedian} s"
echo "load / cat (best):        $ratio  (median $ratioMedian; target <= 6: $(verdict "$ratio" 6))"
echo "peak memory / file size:  $memory  (target <= 1.0: $(verdict "$memory" 1.0))"
