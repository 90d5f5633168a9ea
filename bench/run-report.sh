#!/usr/bin/env bash
# trace-report benchmark on generated traces; every figure is measured in this one run, against
# `cat FILE > /dev/null` (the machine's limit for reading the file), best and median of RUNS runs:
#   report / cat, 1024 ranks, ~1 GB, all six reports            (target: best <= 2.5, median <= 3)
#   the same on one core (taskset -c 0)                          (target: best <= 6)
#   4096 / 64 ranks at the same number of records, without -s   (target: <= 1.3; the n x n table
#     that -s prints grows with the square of the ranks, so it is shown apart)
#   a ~4 GB trace: report / cat                                  (target: as for 1 GB)
#   peak memory / (5 % of the file + the n x n counts printed)   (target: <= 1)
# Then where the time goes on the 1024-rank trace (bench-report), and loading the same trace with
# links and clock alignment as the viewer does (bench/run-load.sh: load / cat, peak / file).
# Quick run: VSK_BENCH_BYTES=100M VSK_BENCH_BIG=200M VSK_BENCH_RECORDS=2000000 bash bench/run-report.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD=${VSK_BUILD_DIR:-build}
BYTES=${VSK_BENCH_BYTES:-1G}           # the 1024-rank trace
BIG=${VSK_BENCH_BIG:-4G}               # the large trace (1024 ranks)
RECORDS=${VSK_BENCH_RECORDS:-25000000} # records of the 64- and 4096-rank traces
RUNS=${VSK_BENCH_RUNS:-5}
DIR=${VSK_BENCH_DIR:-/tmp/vsk-bench-report}

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target gen-trace trace-report bench-report >/dev/null
GEN=$BUILD/tools/gen-trace/gen-trace
REPORT=$BUILD/report/trace-report
mkdir -p "$DIR"

gen() {
    local name=$1
    shift
    [ -s "$DIR/$name.vsk" ] || "$GEN" -q -o "$DIR/$name" "$@"
    echo "$DIR/$name.vsk"
}
main=$(gen "n1024-b$BYTES" -n 1024 -m 32 -b "$BYTES")
big=$(gen "n1024-b$BIG" -n 1024 -m 32 -b "$BIG" -s 2)
small=$(gen "n64-r$RECORDS" -n 64 -m 8 -r "$RECORDS")
wide=$(gen "n4096-r$RECORDS" -n 4096 -m 64 -r "$RECORDS")

# times CMD...: RUNS wall times in seconds, one per line; each run's peak RSS in bytes in $DIR/peak.*.
times() {
    local rss=$DIR/rss i t0 t1
    for i in $(seq "$RUNS"); do
        t0=$(date +%s.%N)
        /usr/bin/time -f '%M' -o "$rss" "$@" >/dev/null 2>&1 || true
        t1=$(date +%s.%N)
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
        echo $(($(tail -1 "$rss") * 1024)) >"$DIR/peak.$i"
    done
}
best() { sort -g | head -1; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak() { cat "$DIR"/peak.* | sort -n | tail -1; rm -f "$DIR"/peak.*; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }
verdict() { awk -v r="$1" -v hi="$2" 'BEGIN { print (r <= hi) ? "met" : "MISSED" }'; }

echo "nproc: $(nproc)"
ALL=(-t -s -p -c -b -f)
printf '%-24s %12s %9s %9s %9s %9s %9s\n' trace bytes cat_best cat_med rep_best rep_med peak_MB
declare -A size catB catM repB repM peakB
for f in "$main" "$big" "$small" "$wide"; do
    cat "$f" >/dev/null
    size[$f]=$(stat -L -c %s "$f")
    ct=$(times cat "$f"); peak >/dev/null
    rt=$(times "$REPORT" "${ALL[@]}" "$f")
    catB[$f]=$(best <<<"$ct"); catM[$f]=$(median <<<"$ct")
    repB[$f]=$(best <<<"$rt"); repM[$f]=$(median <<<"$rt"); peakB[$f]=$(peak)
    printf '%-24s %12s %9s %9s %9s %9s %9.1f\n' "$(basename "$f")" "${size[$f]}" "${catB[$f]}" "${catM[$f]}" \
        "${repB[$f]}" "${repM[$f]}" "$(awk -v p="${peakB[$f]}" 'BEGIN { print p / 1048576 }')"
done
one=$(times taskset -c 0 "$REPORT" "${ALL[@]}" "$main"); peak >/dev/null
NOTABLE=(-t -p -c -b -f)
smallT=$(times "$REPORT" "${NOTABLE[@]}" "$small"); peak >/dev/null
wideT=$(times "$REPORT" "${NOTABLE[@]}" "$wide"); peak >/dev/null
smallN=$(best <<<"$smallT"); wideN=$(best <<<"$wideT")
smallM=$(median <<<"$smallT"); wideM=$(median <<<"$wideT")
oneB=$(best <<<"$one"); oneM=$(median <<<"$one")

allowance() { awk -v s="$1" -v n="$2" 'BEGIN { printf "%.0f", 0.05 * s + 2 * 4 * n * n }'; }
r1=$(ratio "${repB[$main]}" "${catB[$main]}"); r1m=$(ratio "${repM[$main]}" "${catM[$main]}")
r2=$(ratio "$oneB" "${catB[$main]}")
r3=$(ratio "$wideN" "$smallN"); r3m=$(ratio "$wideM" "$smallM")
r3s=$(ratio "${repB[$wide]}" "${repB[$small]}")
r4=$(ratio "${repB[$big]}" "${catB[$big]}"); r4m=$(ratio "${repM[$big]}" "${catM[$big]}")
m1=$(ratio "${peakB[$main]}" "$(allowance "${size[$main]}" 1024)")
m4=$(ratio "${peakB[$big]}" "$(allowance "${size[$big]}" 1024)")
echo
printf 'report / cat, 1024 ranks, best:          %6s  (target <= 2.5: %s)\n' "$r1" "$(verdict "$r1" 2.5)"
printf 'report / cat, 1024 ranks, median:        %6s  (target <= 3:   %s)\n' "$r1m" "$(verdict "$r1m" 3)"
printf 'report on one core / cat, best:          %6s  (target <= 6:   %s); median %s s\n' "$r2" "$(verdict "$r2" 6)" "$oneM"
printf 'report 4096 / 64 ranks, same records:    %6s  (target <= 1.3: %s); median %s (%s s / %s s); with -s %s\n' \
    "$r3" "$(verdict "$r3" 1.3)" "$r3m" "$wideM" "$smallM" "$r3s"
printf 'report / cat, large trace, best:         %6s  (target <= 2.5: %s); median %s\n' "$r4" "$(verdict "$r4" 2.5)" "$r4m"
printf 'peak / (5%% of file + counts), 1024 ranks: %5s  (target <= 1:   %s); large trace %s\n' "$m1" "$(verdict "$m1" 1)" "$m4"
echo
echo "steps on $(basename "$main"):"
"$BUILD/bench/report/bench-report" "$main"
echo
echo "loading with links and alignment (the viewer), same trace:"
VSK_BUILD_DIR="$BUILD" VSK_BENCH_DIR="$DIR" VSK_BENCH_BYTES="$BYTES" VSK_BENCH_RUNS="$RUNS" bash bench/run-load.sh
