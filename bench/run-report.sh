#!/usr/bin/env bash
# trace-report benchmark on generated traces, all figures measured in this one run:
#   report / cat time, 1024 ranks, about 1 GB, options -t -s -p -c -b -f     (target <= 8)
#   4096 / 64 ranks at the same record count, without printing the n x n table (target within 1.5x)
#   peak memory / (2 x file size + n x n matrices), 1024 ranks                (target <= 1)
# Then the time of each step on the 1024-rank trace (bench-report).
# Sizes for a quick run: VSK_BENCH_BYTES=50M VSK_BENCH_RECORDS=1000000 bash bench/run-report.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD=${VSK_BUILD_DIR:-build}
BYTES=${VSK_BENCH_BYTES:-1G}           # size of the 1024-rank trace
RECORDS=${VSK_BENCH_RECORDS:-25000000} # records of the 64- and 4096-rank traces
RUNS=${VSK_BENCH_RUNS:-3}              # best of RUNS for every timing
DIR=${VSK_BENCH_DIR:-/tmp/vsk-bench-report}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j4 --target gen-trace trace-report bench-report >/dev/null
GEN=$BUILD/tools/gen-trace/gen-trace
REPORT=$BUILD/report/trace-report
STEPS=$BUILD/bench/report/bench-report
mkdir -p "$DIR"

gen() {
    local name=$1
    shift
    [ -s "$DIR/$name.vsk" ] || "$GEN" -q -o "$DIR/$name" "$@"
    echo "$DIR/$name.vsk"
}
big=$(gen "n1024-b$BYTES" -n 1024 -m 32 -b "$BYTES")
small=$(gen "n64-r$RECORDS" -n 64 -m 8 -r "$RECORDS")
wide=$(gen "n4096-r$RECORDS" -n 4096 -m 64 -r "$RECORDS")

now() { date +%s.%N; }
minimum() { awk -v a="$1" -v d="$2" 'BEGIN { print (a == "" || d < a) ? d : a }'; }
best_cat() {
    local best="" t0 t1
    for _ in $(seq "$RUNS"); do
        t0=$(now); cat "$1" >/dev/null; t1=$(now)
        best=$(minimum "$best" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
    done
    echo "$best"
}
# best_report FILE OPTIONS...: "seconds peak_bytes", shortest time and largest peak of RUNS runs.
best_report() {
    local file=$1 best="" peak=0 t0 t1 kb rss
    shift
    rss=$(mktemp)
    for _ in $(seq "$RUNS"); do
        t0=$(now)
        /usr/bin/time -f %M -o "$rss" "$REPORT" "$@" "$file" >/dev/null 2>&1 || true
        t1=$(now)
        best=$(minimum "$best" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')")
        kb=$(tail -1 "$rss")
        [ $((kb * 1024)) -gt "$peak" ] && peak=$((kb * 1024))
    done
    rm -f "$rss"
    echo "$best $peak"
}

cat "$big" "$small" "$wide" >/dev/null

ALL=(-t -s -p -c -b -f)
NOTABLE=(-t -p -c -b -f)   # the checks still build the n x n count matrix; only its printing is left out
printf '%-30s %11s %8s %9s %9s %10s\n' trace bytes cat_s all_s notable_s peak_MB
declare -A size catT allT allP noT noP
for f in "$big" "$small" "$wide"; do
    size[$f]=$(stat -c %s "$f")
    catT[$f]=$(best_cat "$f")
    read -r allT[$f] allP[$f] < <(best_report "$f" "${ALL[@]}")
    read -r noT[$f] noP[$f] < <(best_report "$f" "${NOTABLE[@]}")
    printf '%-30s %11s %8s %9s %9s %10.1f\n' "$(basename "$f")" "${size[$f]}" "${catT[$f]}" "${allT[$f]}" \
        "${noT[$f]}" "$(awk -v p="${allP[$f]}" 'BEGIN { print p / 1048576 }')"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
verdict() { awk -v r="$1" -v lo="$2" -v hi="$3" 'BEGIN { print (r >= lo && r <= hi) ? "met" : "MISSED" }'; }
n=1024
matrices=$((2 * 4 * n * n))   # sent and received counts, 32 bits each
r1=$(ratio "${allT[$big]}" "${catT[$big]}")
r2=$(ratio "${noT[$wide]}" "${noT[$small]}")
r2all=$(ratio "${allT[$wide]}" "${allT[$small]}")
r3=$(ratio "${allP[$big]}" "$((2 * size[$big] + matrices))")
r3f=$(ratio "${allP[$big]}" "${size[$big]}")
echo
printf 'report / cat, 1024 ranks, all six reports:  %6s  (target <= 8: %s)\n' "$r1" "$(verdict "$r1" 0 8)"
printf 'report 4096 / 64 ranks, without -s:         %6s  (target 0.67 .. 1.5: %s)\n' "$r2" "$(verdict "$r2" 0.6667 1.5)"
printf 'report 4096 / 64 ranks, with -s (info):     %6s\n' "$r2all"
printf 'peak / (2 x file + matrices), 1024 ranks:   %6s  (target <= 1: %s); peak / file %s\n' "$r3" \
    "$(verdict "$r3" 0 1)" "$r3f"
echo
echo "steps on $(basename "$big"):"
"$STEPS" "$big"
