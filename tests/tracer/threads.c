/* MPI_THREAD_MULTIPLE: two threads per rank exchange with the ring neighbours at the same time,
   each with MPI_Irecv/MPI_Isend/MPI_Waitall, one on MPI_COMM_WORLD, one on a duplicate. One of
   them also posts a receive from MPI_ANY_SOURCE that the main thread completes after both ended:
   it must be recorded from its actual source. Every call of every thread is in the trace. Run with
   4 processes (and a small buffer, so that records are written out while the others are used). */
#include <mpi.h>
#include <pthread.h>

#include "expect.h"
#include "vsktrace.h"

#define ROUNDS 2000

static int rank_, size_;
static MPI_Comm comms_[2];
static MPI_Request late_;
static int lateIn_;

static void* exchange(void* arg) {
    int t = *(int*)arg, round, out = rank_, in[2];
    MPI_Comm c = comms_[t];
    MPI_Request req[4];
    for (round = 0; round < ROUNDS; ++round) {
        MPI_Irecv(&in[0], 1, MPI_INT, (rank_ + size_ - 1) % size_, t, c, &req[0]);
        MPI_Irecv(&in[1], 1, MPI_INT, (rank_ + 1) % size_, t, c, &req[1]);
        MPI_Isend(&out, 1, MPI_INT, (rank_ + 1) % size_, t, c, &req[2]);
        MPI_Isend(&out, 1, MPI_INT, (rank_ + size_ - 1) % size_, t, c, &req[3]);
        MPI_Waitall(4, req, MPI_STATUSES_IGNORE);
    }
    if (t == 1) MPI_Irecv(&lateIn_, 1, MPI_INT, MPI_ANY_SOURCE, 9, MPI_COMM_WORLD, &late_);
    return NULL;
}

int main(int argc, char** argv) {
    int provided, r, ids[2] = {0, 1}, v = 0;
    pthread_t th[2];

    MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
    if (provided < MPI_THREAD_MULTIPLE) {
        fprintf(stderr, "MPI_THREAD_MULTIPLE not granted (%d)\n", provided);
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
    comms_[0] = MPI_COMM_WORLD;
    MPI_Comm_dup(MPI_COMM_WORLD, &comms_[1]);
    for (r = 0; r < 2; ++r) pthread_create(&th[r], NULL, exchange, &ids[r]);
    for (r = 0; r < 2; ++r) pthread_join(th[r], NULL);
    /* The receive posted by thread 1, completed here by the main thread. */
    MPI_Send(&v, 1, MPI_INT, (rank_ + 1) % size_, 9, MPI_COMM_WORLD);
    MPI_Wait(&late_, MPI_STATUS_IGNORE);
    MPI_Comm_free(&comms_[1]);

    exp_sent[(rank_ + 1) % size_] = 2 * ROUNDS + 1;
    exp_sent[(rank_ + size_ - 1) % size_] = 2 * ROUNDS;
    exp_recvd[(rank_ + size_ - 1) % size_] = 2 * ROUNDS + 1;
    exp_recvd[(rank_ + 1) % size_] = 2 * ROUNDS;
    for (r = 0; r < size_; ++r) {
        exp_calls(r, 4 * ROUNDS, "MPI_Isend");
        exp_calls(r, 4 * ROUNDS + 1, "MPI_Irecv");
        exp_calls(r, 4 * ROUNDS, "MPI_Wait for Isend");
        exp_calls(r, 4 * ROUNDS + 1, "MPI_Wait for Irecv");
    }
    exp_write_rows();
    MPI_Finalize();
    return 0;
}
