/* Receives from MPI_ANY_SOURCE with MPI_ANY_TAG that complete long after they were posted: run
   with a tiny trace buffer (VSKTRACE_BUFFER_KB=4), the MPI_Irecv records are already in the part
   file when their sources become known, and must be completed there. */
#include <mpi.h>

#include "expect.h"
#include "vsktrace.h"

#define ROUNDS 3
#define FILLER 400

int main(int argc, char** argv) {
    int rank, size, round, i, k, out, value, in[EXP_MAX], indices[EXP_MAX];
    MPI_Request req[EXP_MAX];
    MPI_Status st[EXP_MAX];

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    for (round = 0; round < ROUNDS; ++round) {
        for (i = 0; i < size - 1; ++i)
            MPI_Irecv(&in[i], 1, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &req[i]);
        /* Records that are no messages, enough to fill the buffer a few times. */
        for (i = 0; i < FILLER; ++i) VSKTRACE_SECTION("filler");
        value = rank;
        for (k = 1; k < size; ++k) {
            MPI_Send(&value, 1, MPI_INT, (rank + k) % size, 10 * round + k, MPI_COMM_WORLD);
            exp_send((rank + k) % size);
        }
        for (k = 0; k < size - 1; k += out) {
            MPI_Waitsome(size - 1, req, &out, indices, st);
            for (i = 0; i < out; ++i) exp_recv(st[i].MPI_SOURCE);
        }
    }
    exp_write_rows();
    MPI_Finalize();
    return 0;
}
