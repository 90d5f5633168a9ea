#!/bin/bash
# Runs a third-party MPI program once without and once under libvsktrace (through run_case.sh in
# mode foreign) and checks that the tracer changed none of its results and that its trace loads
# with no finding at all and lists MPI_Allreduce on every rank.
#
#   app_case.sh APP NAME WORKDIR MPIEXEC PRELOAD MERGE REPORT VIEWER NODES -- PROGRAM [ARGS...]
#
# APP hpcc:   the residual checks (and HPL's residual) of hpccoutf.txt are those of the plain run.
# APP lammps: the thermodynamic output (log.lammps) is that of the plain run, and the timing table
#             gives every rank Send and Recv time (its MPI_Allreduce counts in both).
# CASE_INPUT and CASE_NP are used as by run_case.sh.
set -u
app=$1 name=$2 work=$3 mpiexec=$4 preload=$5 merge=$6 report=$7 viewer=$8 nodes=$9
shift 9
[ "${1:-}" = "--" ] && shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail() {
    echo "FAIL ($name): $*"
    exit 1
}

case $app in
hpcc) results() { grep -E 'residual checks|\|\|Ax-b\|\|' "$1/hpccoutf.txt"; } ;;
lammps) results() { sed -n '/^ *Step /,/^Loop time/p' "$1/log.lammps" | grep -v '^Loop time'; } ;;
*) fail "unknown application $app" ;;
esac

plain=$work/${name}_plain
rm -rf "$plain"
mkdir -p "$plain"
(
    cd "$plain" || exit 1
    for f in ${CASE_INPUT:-}; do cp "$f" . || exit 1; done
    OMPI_MCA_btl=${OMPI_MCA_btl:-self,vader} timeout 120 "$mpiexec" --allow-run-as-root --oversubscribe \
        -np "${CASE_NP:-4}" "$@" > mpirun.log 2>&1
) || fail "the plain run failed: $(tail -n 5 "$plain/mpirun.log")"

"$here/run_case.sh" "$name" foreign "$work" "$mpiexec" "$preload" "$merge" "$report" "$viewer" "$nodes" -- "$@" ||
    exit 1
dir=$work/$name

want=$(results "$plain")
[ -n "$want" ] || fail "the plain run printed no results"
[ "$(results "$dir")" = "$want" ] || fail "results differ under the tracer: $(diff <(echo "$want") <(results "$dir"))"
grep -q FAILED "$dir/hpccoutf.txt" 2> /dev/null && fail "a test FAILED under the tracer"

first=$(head -n 1 "$dir/report.txt")
[ "${first#Send/Reciev table.}" != "$first" ] || fail "findings: $(sed -n '1,/^Send\/Reciev table/p' "$dir/report.txt" | head -n 10)"

np=${CASE_NP:-4}
got=$("$report" -f "$dir/trace.vsk" | grep -cE '^ +[0-9]+ MPI_Allreduce$')
[ "$got" -eq "$np" ] || fail "MPI_Allreduce listed for $got ranks, not $np"

if [ "$app" = lammps ]; then
    # Rows: rank|time|init|%|fin|%|send|%|recv|%|
    rows=$("$report" -t "$dir/trace.vsk" | awk -F'|' 'NF >= 10 && $1 ~ /^ *[0-9]+$/ && $7 + 0 > 0 && $9 + 0 > 0' | wc -l)
    [ "$rows" -eq "$np" ] || fail "$rows of $np ranks have Send and Recv time: $("$report" -t "$dir/trace.vsk")"
fi
echo "ok ($name, results unchanged)"
