// Programs that use MPI from Fortran (mpif.h, use mpi, use mpi_f08): the library's Fortran
// bindings call the PMPI_ entry points directly, past the C wrappers, so none of their calls can
// be recorded and the job writes no trace. The tracer catches their MPI_Init and says so at start.
#include <dlfcn.h>
#include <mpi.h>

#include <cstdio>

namespace {

using InitFn = void (*)(MPI_Fint*);
using InitThreadFn = void (*)(MPI_Fint*, MPI_Fint*, MPI_Fint*);

void notice() {
    int rank = 0;
    if (PMPI_Comm_rank(MPI_COMM_WORLD, &rank) == MPI_SUCCESS && rank == 0)
        std::fprintf(stderr,
                     "vsktrace: this program calls MPI through the Fortran bindings, which the tracer cannot "
                     "record; no trace is written\n");
}

// The next definition of name after this library: the MPI library's own Fortran entry.
template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void init(const char* real, MPI_Fint* ierr) {
    const auto f = next<InitFn>(real);
    if (!f) {
        *ierr = MPI_ERR_OTHER;
        return;
    }
    f(ierr);
    if (*ierr == MPI_SUCCESS) notice();
}

void initThread(const char* real, MPI_Fint* required, MPI_Fint* provided, MPI_Fint* ierr) {
    const auto f = next<InitThreadFn>(real);
    if (!f) {
        *ierr = MPI_ERR_OTHER;
        return;
    }
    f(required, provided, ierr);
    if (*ierr == MPI_SUCCESS) notice();
}

}  // namespace

extern "C" {

// mpif.h and the mpi module, under each name mangling that Fortran compilers use.
__attribute__((visibility("default"))) void mpi_init_(MPI_Fint* ierr) { init("pmpi_init_", ierr); }
__attribute__((visibility("default"))) void mpi_init__(MPI_Fint* ierr) { init("pmpi_init__", ierr); }
__attribute__((visibility("default"))) void mpi_init(MPI_Fint* ierr) { init("pmpi_init", ierr); }
__attribute__((visibility("default"))) void MPI_INIT(MPI_Fint* ierr) { init("PMPI_INIT", ierr); }
__attribute__((visibility("default"))) void mpi_init_thread_(MPI_Fint* r, MPI_Fint* p, MPI_Fint* ierr) {
    initThread("pmpi_init_thread_", r, p, ierr);
}
__attribute__((visibility("default"))) void mpi_init_thread__(MPI_Fint* r, MPI_Fint* p, MPI_Fint* ierr) {
    initThread("pmpi_init_thread__", r, p, ierr);
}
__attribute__((visibility("default"))) void mpi_init_thread(MPI_Fint* r, MPI_Fint* p, MPI_Fint* ierr) {
    initThread("pmpi_init_thread", r, p, ierr);
}
__attribute__((visibility("default"))) void MPI_INIT_THREAD(MPI_Fint* r, MPI_Fint* p, MPI_Fint* ierr) {
    initThread("PMPI_INIT_THREAD", r, p, ierr);
}
// The mpi_f08 module (Open MPI) goes through these.
__attribute__((visibility("default"))) void ompi_init_f(MPI_Fint* ierr) { init("ompi_init_f", ierr); }
__attribute__((visibility("default"))) void ompi_init_thread_f(MPI_Fint* r, MPI_Fint* p, MPI_Fint* ierr) {
    initThread("ompi_init_thread_f", r, p, ierr);
}

}  // extern "C"
