#!/usr/bin/env bash
# Load benchmark: readTrace (records, links, clock alignment) against reading the same cached
# file with cat, on generated traces. Prints three ratios measured in this one run:
#   load time / cat time        on a trace of about 1 GB with 1024 ranks   (target <= 12)
#   load time 4096 / 64 ranks   on two traces with the same record count   (target within 1.5x)
#   peak memory / file size     on the 1024-rank trace                     (target <= 2)
# Sizes for a quick run: VSK_BENCH_BYTES=50M VSK_BENCH_RECORDS=1000000 bash bench/run-load.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD=${VSK_BUILD_DIR:-build}
BYTES=${VSK_BENCH_BYTES:-1G}           # size of the 1024-rank trace
RECORDS=${VSK_BENCH_RECORDS:-25000000} # records of the 64- and 4096-rank traces
RUNS=${VSK_BENCH_RUNS:-5}              # best of RUNS for every timing (load_max: the slowest)
DIR=${VSK_BENCH_DIR:-/tmp/vsk-bench-load}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target gen-trace bench-load >/dev/null
GEN=$BUILD/tools/gen-trace/gen-trace
LOAD=$BUILD/bench/load/bench-load
mkdir -p "$DIR"

# gen NAME ARGS...: generates DIR/NAME.vsk unless an equal one (same generator) is there already.
gen() {
    local name=$1
    shift
    [ -s "$DIR/$name.vsk" ] && [ "$DIR/$name.vsk" -nt "$GEN" ] || "$GEN" -q -o "$DIR/$name" "$@"
    echo "$DIR/$name.vsk"
}
big=$(gen "n1024-b$BYTES" -n 1024 -m 32 -b "$BYTES")
small=$(gen "n64-r$RECORDS" -n 64 -m 8 -r "$RECORDS")
wide=$(gen "n4096-r$RECORDS" -n 4096 -m 64 -r "$RECORDS")

now() { date +%s.%N; }
# best_cat FILE: shortest of RUNS reads of the cached file.
best_cat() {
    local best="" t0 t1 d
    for _ in $(seq "$RUNS"); do
        t0=$(now); cat "$1" >/dev/null; t1=$(now)
        d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
        best=$(awk -v a="$best" -v d="$d" 'BEGIN { print (a == "" || d < a) ? d : a }')
    done
    echo "$best"
}
# best_load FILE: "seconds worst peak_rss": the shortest and longest time and the largest peak of RUNS loads.
best_load() {
    local best="" worst=0 peak=0 out s p
    for _ in $(seq "$RUNS"); do
        out=$("$LOAD" "$1")
        s=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$out")
        p=$(sed -n 's/.*peak_rss=\([0-9]*\).*/\1/p' <<<"$out")
        best=$(awk -v a="$best" -v d="$s" 'BEGIN { print (a == "" || d < a) ? d : a }')
        worst=$(awk -v a="$worst" -v d="$s" 'BEGIN { print (d > a) ? d : a }')
        [ "$p" -gt "$peak" ] && peak=$p
    done
    echo "$best $worst $peak"
}

# Warm the page cache for all three files.
cat "$big" "$small" "$wide" >/dev/null

printf '%-34s %12s %9s %9s %9s %10s\n' trace bytes cat_s load_s load_max peak_MB
declare -A size catT loadT loadW peak
for f in "$big" "$small" "$wide"; do
    size[$f]=$(stat -c %s "$f")
    catT[$f]=$(best_cat "$f")
    read -r loadT[$f] loadW[$f] peak[$f] < <(best_load "$f")
    printf '%-34s %12s %9s %9s %9s %10.1f\n' "$(basename "$f")" "${size[$f]}" "${catT[$f]}" "${loadT[$f]}" "${loadW[$f]}" \
        "$(awk -v p="${peak[$f]}" 'BEGIN { print p / 1048576 }')"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
verdict() { awk -v r="$1" -v lo="$2" -v hi="$3" 'BEGIN { print (r >= lo && r <= hi) ? "met" : "MISSED" }'; }
r1=$(ratio "${loadT[$big]}" "${catT[$big]}")
r2=$(ratio "${loadT[$wide]}" "${loadT[$small]}")
r3=$(ratio "${peak[$big]}" "${size[$big]}")
echo
printf 'load / cat, 1024 ranks:          %6s  (target <= 12: %s)\n' "$r1" "$(verdict "$r1" 0 12)"
printf 'load 4096 ranks / 64 ranks:      %6s  (target 0.67 .. 1.5: %s)\n' "$r2" "$(verdict "$r2" 0.6667 1.5)"
printf 'peak memory / file size:         %6s  (target <= 2: %s)\n' "$r3" "$(verdict "$r3" 0 2)"
