/* Creates three communicators and frees only one: the other two stay open on every rank. */
#include <mpi.h>
#include <stdio.h>

#include "expect.h"
#include "vsktrace.h"

int main(int argc, char** argv) {
    int rank, size, r, value = 1, lineDup, lineSplit;
    char pattern[512];
    MPI_Comm dup, split, row;

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    /* The expected findings name this line, so each assignment must stand directly above its call,
       with the call on one line. */
    lineDup = __LINE__ + 1;
    MPI_Comm_dup(MPI_COMM_WORLD, &dup);
    lineSplit = __LINE__ + 1;
    /* Ranks 0 and 1 share one communicator, ranks 2 and 3 the next; root 0 in the broadcast below
       is the first rank of each pair. */
    MPI_Comm_split(dup, rank / 2, rank, &split);
    MPI_Comm_split(MPI_COMM_WORLD, rank % 2, rank, &row);
    MPI_Bcast(&value, 1, MPI_INT, 0, split);
    exp_root_to_all(split, 0);
    MPI_Comm_free(&row);
    /* Each rank leaks two communicators, so 4 processes give 8 findings. The row communicator is
       freed above and gets none. */
    for (r = 0; r < size; ++r) {
        snprintf(pattern, sizeof pattern,
                 "^In process with rank %d new communicator was created \\([0-9]+\\) at [^ ]*%s:%d, but it was not "
                 "destroyed$",
                 r, exp_base(__FILE__), lineDup);
        exp_finding(pattern);
        snprintf(pattern, sizeof pattern,
                 "^In process with rank %d new communicator was created \\([0-9]+\\) at [^ ]*%s:%d, but it was not "
                 "destroyed$",
                 r, exp_base(__FILE__), lineSplit);
        exp_finding(pattern);
    }
    exp_write_rows();
    MPI_Finalize();
    return 0;
}
