#!/bin/bash
# Runs a Fortran MPI program with 4 processes under libvsktrace: it must run as without the
# tracer, the tracer must say once that it cannot record it, and no trace files may be left.
#   fortran_case.sh NAME WORKDIR MPIEXEC PRELOAD PROGRAM
set -u
name=$1 work=$2 mpiexec=$3 preload=$4 prog=$5
dir=$work/$name
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir" || exit 1
export VSKTRACE_OUT=$dir/trace OMPI_MCA_btl=${OMPI_MCA_btl:-self,vader}
timeout 120 "$mpiexec" --allow-run-as-root --oversubscribe -np 4 -x LD_PRELOAD="$preload" -x VSKTRACE_OUT "$prog" \
    > mpirun.log 2>&1
rc=$?
[ $rc -eq 0 ] || { echo "FAIL ($name): mpirun exited with $rc"; cat mpirun.log; exit 1; }
got=$(grep -c '^vsktrace: this program calls MPI through the Fortran bindings, which the tracer cannot record; no trace is written$' mpirun.log)
[ "$got" -eq 1 ] || { echo "FAIL ($name): $got notices, expected 1"; cat mpirun.log; exit 1; }
ls trace.* > /dev/null 2>&1 && { echo "FAIL ($name): trace files written"; ls; exit 1; }
echo "ok ($name)"
