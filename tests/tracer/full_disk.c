/* The merge at MPI_Finalize meets a full file system (a file size limit of 32 KiB, above every part and below the
   trace's size): it must leave no cut trace, keep the parts and say how to merge them.
   Run with 4 processes. */
#include <mpi.h>
#include <signal.h>
#include <sys/resource.h>

#include "expect.h"
#include "vsktrace.h"

int main(int argc, char** argv) {
    int rank, size, i, v = 0;
    struct rlimit lim;

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    for (i = 0; i < 200; ++i) {
        MPI_Sendrecv_replace(&v, 1, MPI_INT, (rank + 1) % size, 1, (rank + size - 1) % size, 1, MPI_COMM_WORLD,
                             MPI_STATUS_IGNORE);
        exp_send((rank + 1) % size);
        exp_recv((rank + size - 1) % size);
    }
    exp_write_rows();
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 32 << 10; /* above a part, below the merged trace */
    setrlimit(RLIMIT_FSIZE, &lim);
    MPI_Finalize();
    return 0;
}
