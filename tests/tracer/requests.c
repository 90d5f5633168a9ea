/* Requests whose handles the library may return equal: small MPI_Isends that complete at once and
   MPI_Isend/MPI_Irecv with MPI_PROC_NULL, all completed by one MPI_Waitall; every completion must
   be recorded as the wait of its own call. Then a receive that is cancelled: its record keeps the
   posted source and tag and counts as a receive from rank 1 on rank 0 only. Run with 4 processes. */
#include <mpi.h>

#include "expect.h"
#include "vsktrace.h"

#define ROUNDS 20

int main(int argc, char** argv) {
    int rank, size, left, right, round, r, out[3] = {1, 2, 3}, in[3], spare = 0;
    MPI_Request req[6];

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    right = (rank + 1) % size;
    left = (rank + size - 1) % size;
    for (round = 0; round < ROUNDS; ++round) {
        MPI_Isend(&out[0], 1, MPI_INT, right, 1, MPI_COMM_WORLD, &req[0]);
        MPI_Isend(&out[1], 1, MPI_INT, left, 2, MPI_COMM_WORLD, &req[1]);
        MPI_Isend(&out[2], 1, MPI_INT, MPI_PROC_NULL, 3, MPI_COMM_WORLD, &req[2]);
        MPI_Irecv(&in[2], 1, MPI_INT, MPI_PROC_NULL, 3, MPI_COMM_WORLD, &req[3]);
        /* The receives are posted after the sends of this round may have arrived already. */
        MPI_Irecv(&in[0], 1, MPI_INT, left, 1, MPI_COMM_WORLD, &req[4]);
        MPI_Irecv(&in[1], 1, MPI_INT, right, 2, MPI_COMM_WORLD, &req[5]);
        MPI_Waitall(6, req, MPI_STATUSES_IGNORE);
        exp_send(right);
        exp_send(left);
        exp_recv(left);
        exp_recv(right);
    }
    if (rank == 0) {
        MPI_Irecv(&spare, 1, MPI_INT, 1, 77, MPI_COMM_WORLD, &req[0]);
        MPI_Cancel(&req[0]);
        MPI_Wait(&req[0], MPI_STATUS_IGNORE);
        exp_recv(1);
    }
    for (r = 0; r < size; ++r) {
        exp_calls(r, 3 * ROUNDS, "MPI_Isend");
        exp_calls(r, 3 * ROUNDS + (r == 0), "MPI_Irecv");
        exp_calls(r, 3 * ROUNDS, "MPI_Wait for Isend");
        exp_calls(r, 3 * ROUNDS + (r == 0), "MPI_Wait for Irecv");
    }
    exp_finding("^Number of sent messages not equal to number of reciev one \\(1 to 0\\)$");
    exp_write_rows();
    MPI_Finalize();
    return 0;
}
