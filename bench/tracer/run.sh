#!/bin/bash
# Tracer overhead: the loops of pingpong.c with and without libvsktrace, 2 processes, best of
# several alternating runs. Prints the added time per recorded call and the trace bytes per call.
#   run.sh MPIEXEC LIBVSKTRACE PINGPONG [ITERATIONS]
set -eu
mpiexec=$1 lib=$2 prog=$3 iters=${4:-200000}
reps=5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export OMPI_MCA_btl=${OMPI_MCA_btl:-self,vader}
run() { # mode traced
    if [ "$2" = 1 ]; then
        VSKTRACE_OUT=$work/pp "$mpiexec" --allow-run-as-root --oversubscribe -np 2 -x LD_PRELOAD="$lib" \
            -x VSKTRACE_OUT "$prog" "$iters" "$1"
    else
        "$mpiexec" --allow-run-as-root --oversubscribe -np 2 "$prog" "$iters" "$1"
    fi
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }

echo "tracer overhead, 2 processes, $iters iterations, best of $reps runs"
printf '%-9s %14s %14s %8s %18s %14s\n' mode "plain us/iter" "traced us/iter" ratio "added us per call" "bytes per call"
# mode, recorded calls per iteration on each rank, of them on the critical path of one iteration
for loopdef in "block 2 2" "nonblock 3 3" "null 2 2"; do
    set -- $loopdef
    mode=$1 calls=$2 path=$3
    plain=1e30 traced=1e30
    for ((r = 0; r < reps; ++r)); do
        plain=$(min "$plain" "$(run "$mode" 0)")
        traced=$(min "$traced" "$(run "$mode" 1)")
    done
    bytes=$(stat -c %s "$work/pp.vsk")
    awk -v m="$mode" -v p="$plain" -v t="$traced" -v c="$calls" -v k="$path" -v b="$bytes" -v n="$iters" 'BEGIN {
        printf "%-9s %14.3f %14.3f %8.2f %18.3f %14.1f\n", m, p, t, t / p, (t - p) / k, b / (2 * n * c) }'
done
echo "added us per call: the added time of one iteration over the recorded calls on its critical path"
echo "(block: a round trip waits for the start of two sends and the end of two receives, about 2 calls;"
echo " nonblock, null: the 3 or 2 calls of one rank)"
