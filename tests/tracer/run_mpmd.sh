#!/bin/bash
# Runs tracer_mpmd as an MPMD job of two application contexts of 2 ranks and checks its trace.
#
#   run_mpmd.sh MODE WORKDIR MPIEXEC PRELOAD REPORT PROGRAM
#
# MODE partial: only the first context loads the tracer (-x LD_PRELOAD on it alone), VSKTRACE_OUT
#               names the trace: the job ends, and trace.vsk holds ranks 0 and 1.
# MODE named:   both contexts load it, the second runs the program under another name, without
#               VSKTRACE_OUT: one trace named after the first context's program, with all 4 ranks.
# Either way no part or marker is left and trace-report finds nothing.
set -u
mode=$1 work=$2 mpiexec=$3 preload=$4 report=$5 prog=$6
dir=$work/mpmd_$mode
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir" || exit 1
fail() {
    echo "FAIL (mpmd $mode): $*"
    for f in mpirun.log report.txt; do [ -f "$f" ] && { echo "----- $f"; head -n 40 "$f"; }; done
    ls -A
    exit 1
}
name=$(basename "$prog")
ln -s "$prog" "$name" && ln -s "$prog" "${name}_b" || exit 1
export OMPI_MCA_btl=${OMPI_MCA_btl:-self,vader} ASAN_OPTIONS=detect_leaks=0
common=(--allow-run-as-root --oversubscribe)
unset VSKTRACE_OUT
case $mode in
partial)
    VSKTRACE_OUT=$dir/trace timeout 60 "$mpiexec" "${common[@]}" -np 2 -x LD_PRELOAD="$preload" -x VSKTRACE_OUT \
        "./$name" : -np 2 "./${name}_b" > mpirun.log 2>&1
    rc=$? trace=trace.vsk ranks=2 ;;
named)
    timeout 60 "$mpiexec" "${common[@]}" -np 2 -x LD_PRELOAD="$preload" "./$name" : \
        -np 2 -x LD_PRELOAD="$preload" "./${name}_b" > mpirun.log 2>&1
    rc=$? trace=$name.vsk ranks=4 ;;
*) fail "unknown mode" ;;
esac
[ $rc -eq 0 ] || fail "mpirun exited with $rc (124: it hung)"
[ -f "$trace" ] || fail "no $trace"
others=$(ls -A | grep -vxF -e "$trace" -e "${trace%.vsk}.fdb" -e mpirun.log -e "$name" -e "${name}_b")
[ -z "$others" ] || fail "files left beside the trace: $others"
"$report" -s "$trace" > report.txt 2>&1 || fail "trace-report exited with $?"
[ "$(head -c 18 report.txt)" = "Send/Reciev table." ] || fail "findings in a correct program"
got=$("$report" -f "$trace" | grep -c '^Process rank')
[ "$got" -eq $ranks ] || fail "$got processes in the trace, expected $ranks"
echo "ok (mpmd $mode)"
