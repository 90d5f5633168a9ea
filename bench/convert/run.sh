#!/usr/bin/env bash
# Conversion benchmark on a generated trace of about 1 GB with 1024 ranks (gen-trace -n 1024 -m 32
# -b 1G): .vsk -> JSON in calls per second (target >= 5 M/s), written to a file and to /dev/null,
# and a cut to a window of 10 % of the time line against cat of the input (target <= 2). Best and
# median of RUNS runs, all from this one run of the script.
# A quick run: VSK_BENCH_BYTES=100M bash bench/convert/run.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

BUILD=${VSK_BUILD_DIR:-build}
BYTES=${VSK_BENCH_BYTES:-1G}
RUNS=${VSK_BENCH_RUNS:-3}
DIR=${VSK_BENCH_DIR:-/tmp/vsk-bench-convert}
[ "$RUNS" -ge 2 ] || RUNS=2

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j4 --target gen-trace trace-convert bench-convert-span >/dev/null
GEN=$BUILD/tools/gen-trace/gen-trace
CONVERT=$BUILD/tools/convert/trace-convert
mkdir -p "$DIR"
trace=$DIR/n1024-b$BYTES.vsk
[ -s "$trace" ] && [ "$trace" -nt "$GEN" ] || "$GEN" -q -n 1024 -m 32 -b "$BYTES" -o "${trace%.vsk}"
size=$(stat -L -c %s "$trace")
read -r start end calls < <("$BUILD/bench/convert/bench-convert-span" "$trace" | sed 's/[a-z]*=//g')
from=$(( start + (end - start) * 45 / 100 ))
to=$(( start + (end - start) * 55 / 100 ))
ln -sf /dev/null "$DIR/null.json"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
best() { printf '%s\n' "$@" | sort -g | head -1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
time_of() { local t0 t1; t0=$(now); "$@" >/dev/null; t1=$(now); elapsed "$t0" "$t1"; }

cat "$trace" >/dev/null  # into the page cache
cats=() jsons=() nulls=() cuts=()
for _ in $(seq "$RUNS"); do
    cats+=("$(time_of cat "$trace")")
    rm -f "$DIR/out.json"
    jsons+=("$(time_of "$CONVERT" -q "$trace" "$DIR/out.json")")
    nulls+=("$(time_of "$CONVERT" -q "$trace" "$DIR/null.json")")
    cuts+=("$(time_of "$CONVERT" -q "$trace" "$DIR/cut.vsk" --from "$from" --to "$to")")
done
jsonBytes=$(stat -c %s "$DIR/out.json")
cutBytes=$(stat -c %s "$DIR/cut.vsk")
rm -f "$DIR/out.json"
rate() { awk -v n="$calls" -v t="$1" 'BEGIN { printf "%.2f", n / t / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v lo="$2" -v hi="$3" 'BEGIN { print (r >= lo && r <= hi) ? "met" : "MISSED" }'; }
catBest=$(best "${cats[@]}")

echo "trace:                      $(basename "$trace"), $size bytes, $calls calls"
echo "cores (nproc):              $(nproc)"
echo "cat, best of $RUNS:             ${catBest} s"
j=$(rate "$(best "${jsons[@]}")"); jm=$(rate "$(median "${jsons[@]}")")
echo "JSON to a file:             $j M calls/s best, $jm median ($jsonBytes bytes; target >= 5: $(verdict "$j" 5 1e9))"
n=$(rate "$(best "${nulls[@]}")"); nm=$(rate "$(median "${nulls[@]}")")
echo "JSON to /dev/null:          $n M calls/s best, $nm median (target >= 5: $(verdict "$n" 5 1e9))"
c=$(ratio "$(best "${cuts[@]}")" "$catBest"); cm=$(ratio "$(median "${cuts[@]}")" "$catBest")
echo "cut to 10 % / cat:          $c best, $cm median ($cutBytes bytes; target <= 2: $(verdict "$c" 0 2))"
