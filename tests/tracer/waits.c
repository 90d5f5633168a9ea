/* Known wait states: "sender": rank 1 sleeps before it sends to rank 0, which waits in MPI_Recv
   (late sender); "bcast": the root sleeps before MPI_Bcast, which the other ranks entered (late
   broadcast). The waits must last at least the sleep, less what the ranks may leave the barrier
   apart (an allowance of 5 ms). Writes the rows of the send/receive table and, as "wait:RANK
   COLUMN MIN" lines, the waits that trace-report -w must show. */
#include <mpi.h>
#include <string.h>
#include <unistd.h>

#include "expect.h"
#include "vsktrace.h"

#define SLEEP_US 200000
#define ALLOWANCE_US 5000

int main(int argc, char** argv) {
    int rank, size, value = 0, r;
    const int bcast = argc > 1 && !strcmp(argv[1], "bcast");
    FILE* f;

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Barrier(MPI_COMM_WORLD);
    if (bcast) {
        if (rank == 0) usleep(SLEEP_US);
        MPI_Bcast(&value, 1, MPI_INT, 0, MPI_COMM_WORLD);
        exp_root_to_all(MPI_COMM_WORLD, 0);
    } else if (rank == 1) {
        usleep(SLEEP_US);
        MPI_Send(&value, 1, MPI_INT, 0, 7, MPI_COMM_WORLD);
        exp_send(0);
    } else if (rank == 0) {
        MPI_Recv(&value, 1, MPI_INT, 1, 7, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        exp_recv(1);
    }
    exp_write_rows();
    f = exp_open();
    if (f) {
        if (bcast)
            for (r = 1; r < size; ++r) fprintf(f, "wait:%d late_bcast %d\n", r, SLEEP_US - ALLOWANCE_US);
        else
            fprintf(f, "wait:0 late_sender %d\n", SLEEP_US - ALLOWANCE_US);
        fflush(f);
    }
    MPI_Finalize();
    return 0;
}
