/* Small-message loops for the tracer benchmark. Run with 2 processes:
     pingpong ITERATIONS block     ping-pong of one int with MPI_Send/MPI_Recv
     pingpong ITERATIONS nonblock  both ranks exchange one int: MPI_Irecv, MPI_Isend, MPI_Waitall
     pingpong ITERATIONS null      MPI_Send/MPI_Recv to MPI_PROC_NULL: the call's own cost only
     pingpong ITERATIONS coll      MPI_Bcast and MPI_Reduce of one int
     pingpong ITERATIONS threads   MPI_THREAD_MULTIPLE: two threads per rank at the same time, each
                                   on its own duplicate of MPI_COMM_WORLD, post MPI_Irecv and
                                   MPI_Isend with MPI_PROC_NULL and complete them with MPI_Waitall:
                                   the calls' own cost (the library's progress under contention
                                   between threads is slow and erratic, milliseconds per exchange)
   Rank 0 prints the microseconds per iteration (per iteration of one thread for threads) and the
   seconds that its MPI_Finalize took (with the tracer: closing and merging the trace). */
#include <mpi.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int n_, peer_;

static void exchange(MPI_Comm c, int peer) {
    int i, a = 0, b = 0;
    MPI_Request req[2];
    for (i = 0; i < n_; ++i) {
        MPI_Irecv(&b, 1, MPI_INT, peer, 2, c, &req[0]);
        MPI_Isend(&a, 1, MPI_INT, peer, 2, c, &req[1]);
        MPI_Waitall(2, req, MPI_STATUSES_IGNORE);
    }
}

static void* thread(void* arg) {
    exchange(*(MPI_Comm*)arg, MPI_PROC_NULL);
    return NULL;
}

int main(int argc, char** argv) {
    int rank, i, a = 0, b = 0, provided;
    const char* mode = argc > 2 ? argv[2] : "block";
    double t0, t1;
    struct timespec f0, f1;
    MPI_Comm comms[2];
    pthread_t th[2];

    n_ = argc > 1 ? atoi(argv[1]) : 100000;
    if (strcmp(mode, "threads") == 0) {
        MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
        if (provided < MPI_THREAD_MULTIPLE) MPI_Abort(MPI_COMM_WORLD, 1);
    } else {
        MPI_Init(&argc, &argv);
    }
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    peer_ = 1 - rank;
    MPI_Comm_dup(MPI_COMM_WORLD, &comms[0]);
    MPI_Comm_dup(MPI_COMM_WORLD, &comms[1]);
    MPI_Barrier(MPI_COMM_WORLD);
    t0 = MPI_Wtime();
    if (strcmp(mode, "block") == 0) {
        for (i = 0; i < n_; ++i) {
            if (rank == 0) {
                MPI_Send(&a, 1, MPI_INT, peer_, 1, MPI_COMM_WORLD);
                MPI_Recv(&b, 1, MPI_INT, peer_, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            } else {
                MPI_Recv(&b, 1, MPI_INT, peer_, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                MPI_Send(&a, 1, MPI_INT, peer_, 1, MPI_COMM_WORLD);
            }
        }
    } else if (strcmp(mode, "nonblock") == 0) {
        exchange(MPI_COMM_WORLD, peer_);
    } else if (strcmp(mode, "coll") == 0) {
        for (i = 0; i < n_; ++i) {
            MPI_Bcast(&a, 1, MPI_INT, 0, MPI_COMM_WORLD);
            MPI_Reduce(&a, &b, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD);
        }
    } else if (strcmp(mode, "threads") == 0) {
        for (i = 0; i < 2; ++i) pthread_create(&th[i], NULL, thread, &comms[i]);
        for (i = 0; i < 2; ++i) pthread_join(th[i], NULL);
    } else {
        for (i = 0; i < n_; ++i) {
            MPI_Send(&a, 1, MPI_INT, MPI_PROC_NULL, 3, MPI_COMM_WORLD);
            MPI_Recv(&b, 1, MPI_INT, MPI_PROC_NULL, 3, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        }
    }
    t1 = MPI_Wtime();
    MPI_Comm_free(&comms[0]);
    MPI_Comm_free(&comms[1]);
    clock_gettime(CLOCK_MONOTONIC, &f0);
    MPI_Finalize();
    clock_gettime(CLOCK_MONOTONIC, &f1);
    if (rank == 0)
        printf("%.4f %.4f\n", (t1 - t0) * 1e6 / n_, (double)(f1.tv_sec - f0.tv_sec) + 1e-9 * (f1.tv_nsec - f0.tv_nsec));
    return 0;
}
