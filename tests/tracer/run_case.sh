#!/bin/bash
# Runs one MPI program with 4 processes under libvsktrace and checks its trace with trace-report.
#
#   run_case.sh NAME MODE WORKDIR MPIEXEC PRELOAD MERGE REPORT VIEWER NODES -- PROGRAM [ARGS...]
#
# MODE ok:      the job ends normally; MPI_Finalize has merged the parts into trace.vsk/.fdb.
# MODE dies:    the job dies; the parts stay and vsktrace-merge joins them.
# MODE kept:    the job ends normally but its merge fails; the parts stay and vsktrace-merge joins them.
# MODE foreign: a program that writes no expectations: trace-report must load the trace with
#               status 0 and find no send/receive mismatch.
# In modes ok and dies the program writes expected.txt (EXPECT_OUT): "finding:" lines are extended
# regular expressions that the findings must match one to one (the lines of a terminated-call
# finding joined by '|'), "row:" lines must appear as rows of the send/receive table, "calls:RANK
# COUNT NAME" lines must appear in the calls per kind (trace-report -f).
# NODES > 0 spreads the ranks over that many simulated nodes, which the node table must show.
# VIEWER, when not empty, must open the trace offscreen without failing.
# CASE_INPUT, when set, names input files copied into the run directory first; VSKTRACE_BUFFER_KB
# is passed on to the ranks. CASE_LOG, when set, is an extended regular expression that exactly one
# line of the job's output must match. CASE_NP sets the number of processes (default 4).
set -u
name=$1 mode=$2 work=$3 mpiexec=$4 preload=$5 merge=$6 report=$7 viewer=$8 nodes=$9
shift 9
[ "${1:-}" = "--" ] && shift

dir=$work/$name
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir" || exit 1
for f in ${CASE_INPUT:-}; do cp "$f" . || exit 1; done
fail() {
    echo "FAIL ($name): $*"
    for f in mpirun.log report.txt expected.txt; do
        [ -f "$f" ] && { echo "----- $f"; head -n 60 "$f"; }
    done
    exit 1
}

export VSKTRACE_OUT=$dir/trace EXPECT_OUT=$dir/expected.txt
export OMPI_MCA_mpi_yield_when_idle=1 ASAN_OPTIONS=detect_leaks=0
export OMPI_MCA_btl=${OMPI_MCA_btl:-self,vader}
export OMPI_MCA_btl_tcp_if_include=${OMPI_MCA_btl_tcp_if_include:-lo}
export OMPI_MCA_oob_tcp_if_include=${OMPI_MCA_oob_tcp_if_include:-lo}
[ "$nodes" -gt 0 ] && export VSKTRACE_SIMULATE_NODES=$nodes
sim=()
for v in VSKTRACE_SIMULATE_NODES VSKTRACE_BUFFER_KB; do
    [ -n "${!v:-}" ] && sim+=(-x "$v")
done
timeout 120 "$mpiexec" --allow-run-as-root --oversubscribe -np "${CASE_NP:-4}" -x LD_PRELOAD="$preload" -x VSKTRACE_OUT \
    -x EXPECT_OUT "${sim[@]}" "$@" > mpirun.log 2>&1
rc=$?

case $mode in
ok | foreign)
    [ $rc -eq 0 ] || fail "mpirun exited with $rc"
    [ -f trace.vsk ] && [ -f trace.fdb ] || fail "no merged trace after MPI_Finalize"
    ls trace.vsk.* > /dev/null 2>&1 && fail "part files left after MPI_Finalize"
    ;;
kept)
    # The merge at MPI_Finalize failed: nothing half-written is left, the parts are kept and join.
    [ $rc -eq 0 ] || fail "mpirun exited with $rc"
    [ -f trace.vsk ] || [ -f trace.vsk.tmp ] || [ -f trace.fdb.tmp ] && fail "a merged file although the merge failed"
    [ -f trace.vsk.0 ] || fail "the parts were not kept"
    "$merge" trace > merge.log 2>&1 || fail "vsktrace-merge failed: $(cat merge.log)"
    ;;
dies)
    [ $rc -ne 0 ] || fail "the job was expected to die"
    [ -f trace.vsk ] && fail "a merged trace although the job died"
    "$merge" trace > merge.log 2>&1 || fail "vsktrace-merge failed: $(cat merge.log)"
    ;;
*) fail "unknown mode $mode" ;;
esac

"$report" -s -p trace.vsk > report.txt 2> report.err
rc=$?
[ $rc -eq 0 ] || fail "trace-report exited with $rc: $(cat report.err)"

# Findings: everything before the send/receive table, continuation lines joined to their finding.
findings=()
while IFS= read -r line; do
    [ "$line" = "${line#Send/Reciev table.}" ] || break
    if [ "${line:0:1}" = $'\t' ] && [ ${#findings[@]} -gt 0 ]; then
        findings[-1]+="|$line"
    else
        findings+=("$line")
    fi
done < report.txt

if [ "$mode" = foreign ]; then
    for f in "${findings[@]}"; do
        case $f in "Number of sent messages"*) fail "send/receive mismatch: $f" ;; esac
        case $f in *"termitated for idle"*) fail "unfinished call in a clean run: $f" ;; esac
    done
else
    [ -f expected.txt ] || fail "the program wrote no expected.txt"
    patterns=()
    while IFS= read -r line; do patterns+=("${line#finding:}"); done < <(grep '^finding:' expected.txt)
    [ ${#findings[@]} -eq ${#patterns[@]} ] ||
        fail "${#findings[@]} findings, expected ${#patterns[@]}: $(printf '\n  %s' "${findings[@]}")"
    used=()
    for f in "${findings[@]}"; do
        hit=-1
        for i in "${!patterns[@]}"; do
            [ -z "${used[$i]:-}" ] && [[ $f =~ ${patterns[$i]} ]] && { hit=$i; break; }
        done
        [ $hit -ge 0 ] || fail "unexpected finding: $f"
        used[$hit]=1
    done
    rows=0
    while IFS= read -r row; do
        grep -Fxq -- "${row#row:}" report.txt || fail "send/receive row missing: '${row#row:}'"
        rows=$((rows + 1))
    done < <(grep '^row:' expected.txt)
    [ $rows -eq "${CASE_NP:-4}" ] || fail "expected.txt holds $rows rows, not ${CASE_NP:-4}"
    if grep -q '^calls:' expected.txt; then
        "$report" -f trace.vsk 2> /dev/null |
            awk '/^Process rank/ { r = $3; next } NF >= 2 && $1 ~ /^[0-9]+$/ { c = $1; $1 = ""; print r " " c $0 }' > calls.txt
        while IFS= read -r want; do
            grep -Fxq -- "${want#calls:}" calls.txt || fail "calls missing: '${want#calls:}'; got: $(tr '\n' ';' < calls.txt)"
        done < <(grep '^calls:' expected.txt)
    fi
fi

if [ -n "${CASE_LOG:-}" ]; then
    got=$(grep -cE -- "$CASE_LOG" mpirun.log)
    [ "$got" -eq 1 ] || fail "$got lines of the job's output match '$CASE_LOG', expected 1: $(head -n 20 mpirun.log)"
fi

if [ "$nodes" -gt 0 ]; then
    got=$(grep -E '^ *[0-9]+\| *[0-9]+\| *[0-9.]+\|$' report.txt | awk -F'|' '{print $3}' | sort -u | wc -l)
    [ "$got" -eq "$nodes" ] || fail "$got node addresses, expected $nodes"
fi

if [ -n "$viewer" ]; then
    QT_QPA_PLATFORM=offscreen timeout 3 "$viewer" trace.vsk > viewer.log 2>&1
    rc=$?
    [ $rc -eq 0 ] || [ $rc -eq 124 ] || fail "trace-viewer exited with $rc: $(head -n 5 viewer.log)"
fi
echo "ok ($name)"
