/* Ring stencil on a periodic Cartesian communicator: every step exchanges halos with both
   neighbours through MPI_Irecv/MPI_Isend and completes them with a different wait or test call. */
#include <mpi.h>

#include "expect.h"
#include "vsktrace.h"

#define HALO 64

static void complete(int mode, MPI_Request* req) {
    int done = 0, flag = 0, idx, out, indices[4], i;
    switch (mode) {
    case 0: MPI_Waitall(4, req, MPI_STATUSES_IGNORE); break;
    case 1:
        /* Each call completes one request and sets its handle to MPI_REQUEST_NULL, which later
           calls skip. */
        for (i = 0; i < 4; ++i) MPI_Waitany(4, req, &idx, MPI_STATUS_IGNORE);
        break;
    case 2:
        while (done < 4) {
            MPI_Waitsome(4, req, &out, indices, MPI_STATUSES_IGNORE);
            done += out;
        }
        break;
    case 3:
        while (!flag) MPI_Testall(4, req, &flag, MPI_STATUSES_IGNORE);
        break;
    default:
        while (!flag) MPI_Test(&req[0], &flag, MPI_STATUS_IGNORE);
        for (done = 0; done < 2;) {
            /* May take two or all three of req[1] to req[3]; out is 0 while none is ready. */
            MPI_Testsome(3, req + 1, &out, indices, MPI_STATUSES_IGNORE);
            done += out;
        }
        flag = 0;
        while (!flag) {
            /* Takes the last request, or reports MPI_UNDEFINED if MPI_Testsome left none. Either
               way req[3] is null afterwards and the MPI_Wait below returns at once. */
            MPI_Testany(4, req, &idx, &flag, MPI_STATUS_IGNORE);
            if (flag && idx == MPI_UNDEFINED) break;
        }
        MPI_Wait(&req[3], MPI_STATUS_IGNORE);
        break;
    }
}

int main(int argc, char** argv) {
    int rank, size, dims[1] = {0}, periods[1] = {1}, left, right, it, i;
    double out[2][HALO], in[2][HALO], local, sum;
    MPI_Comm ring;
    MPI_Request req[4];

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Dims_create(size, 1, dims);
    MPI_Cart_create(MPI_COMM_WORLD, 1, dims, periods, 0, &ring);
    /* The ring is periodic, so left and right are real ranks, never MPI_PROC_NULL, which exp_world
       could not use as an index. */
    MPI_Cart_shift(ring, 0, 1, &left, &right);
    for (i = 0; i < HALO; ++i) out[0][i] = out[1][i] = rank + i;

    VSKTRACE_SECTION("exchange");
    for (it = 0; it < 25; ++it) {
        /* Tag 1 travels right and tag 2 left, which keeps the halos apart when 2 processes make
           left equal to right. */
        MPI_Irecv(in[0], HALO, MPI_DOUBLE, left, 1, ring, &req[0]);
        MPI_Irecv(in[1], HALO, MPI_DOUBLE, right, 2, ring, &req[1]);
        MPI_Isend(out[0], HALO, MPI_DOUBLE, right, 1, ring, &req[2]);
        MPI_Isend(out[1], HALO, MPI_DOUBLE, left, 2, ring, &req[3]);
        exp_recv(exp_world(ring, left));
        exp_recv(exp_world(ring, right));
        exp_send(exp_world(ring, right));
        exp_send(exp_world(ring, left));
        complete(it % 5, req);
        /* Must wait for complete, since the pending requests use in and out until then. With 4
           processes rank 0 first averages 3 + i and 1 + i to 2 + i. */
        for (i = 0; i < HALO; ++i) out[0][i] = out[1][i] = 0.5 * (in[0][i] + in[1][i]);
        VSKTRACE_COUNT(1);
    }

    VSKTRACE_SECTION("residual");
    local = out[0][0];
    MPI_Reduce(&local, &sum, 1, MPI_DOUBLE, MPI_SUM, 0, ring);
    /* Must precede MPI_Comm_free, as it reads the group of ring. */
    exp_all_to_root(ring, 0);
    MPI_Comm_free(&ring);

    exp_write_rows();
    MPI_Finalize();
    return 0;
}
