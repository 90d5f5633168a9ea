#!/usr/bin/env bash
# Builds the toolkit in build/ (Release) after installing what is missing, then either runs
# trace-report on the bundled example or runs the whole test suite.
#   bash run.sh example
#   bash run.sh test
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

PACKAGES=(cmake g++ make libgtest-dev qt6-base-dev libgl-dev openmpi-bin libopenmpi-dev
          xvfb xauth clang libclang-rt-14-dev hpcc python3-jsonschema lammps gfortran zlib1g-dev python3
          libopen-trace-format2-dev otf2-tools python3-otf2 qt6-svg-dev
          bash-completion desktop-file-utils appstream man-db pkg-config dpkg-dev)

usage() {
    echo "usage: bash run.sh example|test" >&2
    exit 2
}

install_missing() {
    local missing=() p
    for p in "${PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null; then
            sudo=(sudo)
        else
            echo "run.sh: not root and no sudo; please install: ${missing[*]}" >&2
            exit 1
        fi
    fi
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" apt-get update
    "${sudo[@]}" apt-get install -y "${missing[@]}"
}

build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
    cmake --build build -j"$(nproc)"
}

[ $# -eq 1 ] || usage
case "$1" in
example)
    install_missing
    build
    if [ ! -x build/report/trace-report ]; then
        echo "run.sh: build/report/trace-report was not built" >&2
        exit 1
    fi
    exec build/report/trace-report -t -s -p -c -b -f examples/demo.vsk
    ;;
test)
    install_missing
    build
    export QT_QPA_PLATFORM=offscreen
    # The MPI tests start mpirun, which refuses to run as root unless told otherwise.
    export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
    # A test that fails is run once more before it counts: the tracer tests that kill ranks
    # depend on how fast mpirun tears the job down on a loaded machine.
    exec ctest --test-dir build --output-on-failure --repeat until-pass:2
    ;;
*)
    usage
    ;;
esac
