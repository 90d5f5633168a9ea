/* Small-message loops for the tracer benchmark. Run with 2 processes:
     pingpong ITERATIONS block     ping-pong of one int with MPI_Send/MPI_Recv
     pingpong ITERATIONS nonblock  both ranks exchange one int: MPI_Irecv, MPI_Isend, MPI_Waitall
     pingpong ITERATIONS null      MPI_Send/MPI_Recv to MPI_PROC_NULL: the call's own cost only
   Rank 0 prints the microseconds per iteration. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    int rank, peer, i, n = argc > 1 ? atoi(argv[1]) : 100000, a = 0, b = 0;
    const char* mode = argc > 2 ? argv[2] : "block";
    double t0, t1;
    MPI_Request req[2];

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    peer = 1 - rank;
    MPI_Barrier(MPI_COMM_WORLD);
    t0 = MPI_Wtime();
    if (strcmp(mode, "block") == 0) {
        for (i = 0; i < n; ++i) {
            if (rank == 0) {
                MPI_Send(&a, 1, MPI_INT, peer, 1, MPI_COMM_WORLD);
                MPI_Recv(&b, 1, MPI_INT, peer, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            } else {
                MPI_Recv(&b, 1, MPI_INT, peer, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                MPI_Send(&a, 1, MPI_INT, peer, 1, MPI_COMM_WORLD);
            }
        }
    } else if (strcmp(mode, "nonblock") == 0) {
        for (i = 0; i < n; ++i) {
            MPI_Irecv(&b, 1, MPI_INT, peer, 2, MPI_COMM_WORLD, &req[0]);
            MPI_Isend(&a, 1, MPI_INT, peer, 2, MPI_COMM_WORLD, &req[1]);
            MPI_Waitall(2, req, MPI_STATUSES_IGNORE);
        }
    } else {
        for (i = 0; i < n; ++i) {
            MPI_Send(&a, 1, MPI_INT, MPI_PROC_NULL, 3, MPI_COMM_WORLD);
            MPI_Recv(&b, 1, MPI_INT, MPI_PROC_NULL, 3, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        }
    }
    t1 = MPI_Wtime();
    if (rank == 0) printf("%.4f\n", (t1 - t0) * 1e6 / n);
    MPI_Finalize();
    return 0;
}
