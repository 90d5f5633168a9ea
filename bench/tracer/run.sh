#!/bin/bash
# Tracer overhead: the loops of pingpong.c with and without libvsktrace, 2 processes, alternating
# runs. Prints best and median of the time per iteration, the added time per recorded call and the
# trace bytes per call; then the wall time of a whole job of WHOLE ping-pong iterations (start,
# loop, MPI_Finalize with the merge), traced against plain.
#   run.sh MPIEXEC LIBVSKTRACE PINGPONG [ITERATIONS [WHOLE [REPS]]]
set -eu
mpiexec=$1 lib=$2 prog=$3 iters=${4:-200000} whole=${5:-2200000} reps=${6:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export OMPI_MCA_btl=${OMPI_MCA_btl:-self,vader}
run() { # mode traced [iterations]
    if [ "$2" = 1 ]; then
        VSKTRACE_OUT=$work/pp "$mpiexec" --allow-run-as-root --oversubscribe -np 2 -x LD_PRELOAD="$lib" \
            -x VSKTRACE_OUT "$prog" "${3:-$iters}" "$1"
    else
        "$mpiexec" --allow-run-as-root --oversubscribe -np 2 "$prog" "${3:-$iters}" "$1"
    fi
}
best() { tr ' ' '\n' | sort -g | head -n 1; }
median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

echo "tracer overhead, 2 processes, $iters iterations, $reps alternating runs, $(nproc) cores"
printf '%-9s %20s %20s %8s %22s %10s\n' mode "plain us/iter" "traced us/iter" ratio "added us/call" "bytes/call"
printf '%-9s %20s %20s %8s %22s %10s\n' "" "best  median" "best  median" best "best  median" ""
# mode, recorded calls per iteration on each rank, of them on the critical path of one iteration
for loopdef in "block 2 2" "nonblock 3 3" "null 2 2" "coll 2 2" "threads 3 3"; do
    set -- $loopdef
    mode=$1 calls=$2 path=$3
    plain="" traced=""
    for ((r = 0; r < reps; ++r)); do
        plain+=" $(run "$mode" 0 | cut -d' ' -f1)"
        traced+=" $(run "$mode" 1 | cut -d' ' -f1)"
    done
    bytes=$(stat -c %s "$work/pp.vsk")
    threads=1
    [ "$mode" = threads ] && threads=2
    pb=$(echo $plain | best) pm=$(echo $plain | median) tb=$(echo $traced | best) tm=$(echo $traced | median)
    awk -v m="$mode" -v pb="$pb" -v pm="$pm" -v tb="$tb" -v tm="$tm" -v k="$path" -v c="$calls" -v b="$bytes" \
        -v n="$iters" -v th="$threads" 'BEGIN {
        printf "%-9s %9.3f %10.3f %9.3f %10.3f %8.2f %10.3f %11.3f %10.1f\n", m, pb, pm, tb, tm, tb / pb,
            (tb - pb) / k, (tm - pm) / k, b / (2 * th * n * c) }'
done
echo "added us/call: the added time of one iteration over the recorded calls on its critical path"
echo "(block: a round trip waits for the start of two sends and the end of two receives, about 2 calls;"
echo " nonblock, null, coll: the 3 or 2 calls of one rank; threads: the 3 calls of one thread, both"
echo " threads running at once)"

# The whole job: wall time from mpirun to its end, the merge of the trace included.
wall() { # traced; prints the job's wall seconds, and appends rank 0's MPI_Finalize seconds to fin
    local t0 t1 out
    t0=$(date +%s.%N)
    out=$(run block "$1" "$whole")
    t1=$(date +%s.%N)
    echo "${out#* }" >> "$work/fin$1"
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
plain="" traced=""
for ((r = 0; r < reps; ++r)); do
    plain+=" $(wall 0)"
    traced+=" $(wall 1)"
done
fp=$(median < "$work/fin0") ft=$(median < "$work/fin1")
bytes=$(stat -c %s "$work/pp.vsk")
pb=$(echo $plain | best) pm=$(echo $plain | median) tb=$(echo $traced | best) tm=$(echo $traced | median)
awk -v fp="$fp" -v ft="$ft" -v n="$whole" -v pb="$pb" -v pm="$pm" -v tb="$tb" -v tm="$tm" -v b="$bytes" 'BEGIN {
    printf "whole job, %d ping-pong iterations (trace %.0f MB): plain %.3f s best, %.3f s median; traced %.3f s best, %.3f s median\n", n, b / 1e6, pb, pm, tb, tm
    printf "wall time traced / plain: %.2f best, %.2f median\n", tb / pb, tm / pm
    printf "MPI_Finalize of rank 0 (median): plain %.3f s, traced %.3f s (closing and merging the trace)\n", fp, ft }'
