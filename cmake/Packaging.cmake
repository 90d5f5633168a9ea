# `cpack -G DEB` in the build directory: one Debian package with everything `cmake --install`
# installs, its Depends computed from the binaries by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Analysis of MPI execution traces: report, viewer and tracer")
set(CPACK_PACKAGE_DESCRIPTION
    "trace-report prints timing, message and call tables of a traced MPI job and checks it for
unfinished calls, leaked communicators and unmatched messages; trace-viewer draws the trace as
a time diagram; libvsktrace records the MPI calls of a program into a trace.")
set(CPACK_PACKAGE_CONTACT "VESKOR maintainers <maintainers@veskor.invalid>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://veskor.invalid/")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The tracer is an MPI library: the package that runs the job brings the MPI runtime; the
# tracer's own libmpi dependency is found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openmpi-bin")
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")
include(CPack)
