#!/bin/bash
# Records traces of MPI programs of our own under libvsktrace (tests/tracer/run_case.sh, which
# also checks them) and round-trips each through OTF2 with roundtrip.py.
#
#   roundtrip_tracer.sh WORK MPIEXEC TRACER MERGE REPORT OTF2TOOL PYTHON HERE TRACERTESTS
#                       STENCIL SPLIT_COLL REQUESTS COMM_LEAK DIE
set -u
work=$1 mpiexec=$2 tracer=$3 merge=$4 report=$5 tool=$6 python=$7 here=$8 cases=$9
shift 9
stencil=$1 split_coll=$2 requests=$3 comm_leak=$4 die=$5
export OMPI_ALLOW_RUN_AS_ROOT=${OMPI_ALLOW_RUN_AS_ROOT:-1} OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=${OMPI_ALLOW_RUN_AS_ROOT_CONFIRM:-1}
rm -rf "$work"
mkdir -p "$work"
traces=()
record() {  # name mode nodes program [args]
    local name=$1 mode=$2 nodes=$3
    shift 3
    "$cases/run_case.sh" "$name" "$mode" "$work" "$mpiexec" "$tracer" "$merge" "$report" "" "$nodes" -- "$@" ||
        { echo "FAIL: recording $name"; exit 1; }
    traces+=("$work/$name/trace.vsk")
}
record stencil ok 2 "$stencil"
record split_coll ok 4 "$split_coll"
record requests ok 0 "$requests"
record comm_leak ok 0 "$comm_leak"
record die_segv dies 0 "$die" segv
exec "$python" "$here/roundtrip.py" "$report" "$tool" "$work/roundtrip" "${traces[@]}"
