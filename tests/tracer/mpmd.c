/* An MPMD job of two application contexts of 2 ranks each. Communicators are created over all
   ranks (MPI_Comm_dup, MPI_Comm_split into pairs {0,1} and {2,3}); messages and a broadcast stay
   within each pair, so that the trace of any set of whole pairs is correct and has no findings. */
#include <mpi.h>

#include "vsktrace.h"

int main(int argc, char** argv) {
    int rank, v, w = 0;
    MPI_Comm dup, pair;

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_dup(MPI_COMM_WORLD, &dup);
    MPI_Comm_split(MPI_COMM_WORLD, rank / 2, rank, &pair);
    v = rank;
    MPI_Bcast(&v, 1, MPI_INT, 0, pair);
    if (rank % 2 == 0) {
        MPI_Send(&v, 1, MPI_INT, rank + 1, 1, dup);
        MPI_Recv(&w, 1, MPI_INT, rank + 1, 2, dup, MPI_STATUS_IGNORE);
    } else {
        MPI_Recv(&w, 1, MPI_INT, rank - 1, 1, dup, MPI_STATUS_IGNORE);
        MPI_Send(&v, 1, MPI_INT, rank - 1, 2, dup);
    }
    MPI_Comm_free(&pair);
    MPI_Comm_free(&dup);
    MPI_Finalize();
    return 0;
}
