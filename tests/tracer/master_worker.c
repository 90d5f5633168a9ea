/* Master/worker: rank 0 hands out tasks and collects results from MPI_ANY_SOURCE with MPI_ANY_TAG,
   alternately by MPI_Recv and by MPI_Irecv + MPI_Wait; workers answer with blocking calls.
   Built without vsktrace.h: its calls carry no source location. */
#include <mpi.h>

#include "expect.h"

#define TASKS 40
#define TAG_TASK 1
#define TAG_STOP 2

int main(int argc, char** argv) {
    int rank, size, next = 0, done = 0, w, task, result, i;
    MPI_Status st;
    MPI_Request req;

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (rank == 0) {
        for (w = 1; w < size; ++w, ++next) {
            MPI_Send(&next, 1, MPI_INT, w, TAG_TASK, MPI_COMM_WORLD);
            exp_send(w);
        }
        for (i = 0; done < TASKS; ++i) {
            if (i % 2) {
                MPI_Irecv(&result, 1, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &req);
                MPI_Wait(&req, &st);
            } else {
                MPI_Recv(&result, 1, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &st);
            }
            exp_recv(st.MPI_SOURCE);
            ++done;
            if (next < TASKS) {
                MPI_Send(&next, 1, MPI_INT, st.MPI_SOURCE, TAG_TASK, MPI_COMM_WORLD);
                ++next;
            } else {
                MPI_Send(&next, 1, MPI_INT, st.MPI_SOURCE, TAG_STOP, MPI_COMM_WORLD);
            }
            exp_send(st.MPI_SOURCE);
        }
    } else {
        for (;;) {
            MPI_Recv(&task, 1, MPI_INT, 0, MPI_ANY_TAG, MPI_COMM_WORLD, &st);
            exp_recv(0);
            if (st.MPI_TAG == TAG_STOP) break;
            result = task * task;
            MPI_Ssend(&result, 1, MPI_INT, 0, 10 + rank, MPI_COMM_WORLD);
            exp_send(0);
        }
    }
    exp_write_rows();
    MPI_Finalize();
    return 0;
}
