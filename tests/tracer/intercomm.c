/* Collectives over an intercommunicator (root MPI_ROOT on one side, MPI_PROC_NULL beside it, the
   root's rank on the other side) are not recorded; point-to-point calls over it are, with the
   remote rank as peer. Even and odd world ranks form the two groups. Run with 4 processes. */
#include <mpi.h>

#include "expect.h"
#include "vsktrace.h"

int main(int argc, char** argv) {
    int rank, size, half, me, value = 0, sum = 0;
    MPI_Comm local, inter;

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    half = rank % 2;
    MPI_Comm_split(MPI_COMM_WORLD, half, rank, &local);
    MPI_Comm_rank(local, &me);
    /* The leaders are world ranks 0 and 1. */
    MPI_Intercomm_create(local, 0, MPI_COMM_WORLD, half ? 0 : 1, 5, &inter);
    if (half == 0) {
        MPI_Bcast(&value, 1, MPI_INT, me == 0 ? MPI_ROOT : MPI_PROC_NULL, inter);
        MPI_Reduce(&value, &sum, 1, MPI_INT, MPI_SUM, me == 0 ? MPI_ROOT : MPI_PROC_NULL, inter);
        MPI_Send(&value, 1, MPI_INT, me, 9, inter);
        exp_send(rank + 1); /* the odd rank beside it */
    } else {
        MPI_Bcast(&value, 1, MPI_INT, 0, inter);
        MPI_Reduce(&value, &sum, 1, MPI_INT, MPI_SUM, 0, inter);
        MPI_Recv(&value, 1, MPI_INT, me, 9, inter, MPI_STATUS_IGNORE);
        exp_recv(rank - 1);
    }
    MPI_Comm_free(&inter);
    MPI_Comm_free(&local);
    exp_calls(0, 1, "MPI_Send");
    exp_calls(1, 1, "MPI_Recv");
    exp_write_rows();
    MPI_Finalize();
    return 0;
}
