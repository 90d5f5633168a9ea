/* Every call kind added after the first catalogue, once or a few times, with an even number of
   processes (run with 4): the rootless collectives on the world and on a split communicator, every
   non-blocking collective completed by MPI_Wait, MPI_Waitall or MPI_Test, MPI_Sendrecv ring shifts,
   MPI_Sendrecv_replace between pairs, an MPI_Sendrecv answered by MPI_Recv and MPI_Send, persistent
   requests started with MPI_Startall and MPI_Start, and matched probes with MPI_Mrecv and
   MPI_Imrecv. The collectives add no messages; the rest counts as its sends and receives. */
#include <mpi.h>

#include "expect.h"
#include "vsktrace.h"

#define RING 3
#define PERSISTENT 5

/* Names without the MPI_ prefix, which the loop at the end of main adds. Position 1 must stay
   Allreduce, because that loop expects three calls for i == 1 and one for the other entries. */
static const char* const rootless[] = {"Barrier",   "Allreduce", "Allgather",      "Allgatherv",           "Alltoall",
                                       "Alltoallv", "Alltoallw", "Reduce_scatter", "Reduce_scatter_block", "Scan",
                                       "Exscan"};
/* Entry i names the collective whose request goes into req[i] below, 17 in all. Each entry gives
   two expected lines per rank, the call and its completion, so a form added here needs exactly one
   of both in main. */
static const char* const forms[] = {"Ibarrier",  "Ibcast",     "Ireduce",    "Iscatter",        "Iscatterv",
                                    "Igather",   "Igatherv",   "Iallreduce", "Iallgather",      "Iallgatherv",
                                    "Ialltoall", "Ialltoallv", "Ialltoallw", "Ireduce_scatter", "Ireduce_scatter_block",
                                    "Iscan",     "Iexscan"};

int main(int argc, char** argv) {
    int rank, size, left, right, partner, i, r, flag = 0;
    int one = 1, sum = 0, buf[EXP_MAX], out[EXP_MAX], counts[EXP_MAX], displs[EXP_MAX];
    int x = 0, y = 0, got = 0;
    MPI_Datatype types[EXP_MAX];
    MPI_Comm half;
    MPI_Request req[20], pers[2];
    MPI_Message msg;
    MPI_Status st;
    char name[64];

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    right = (rank + 1) % size;
    left = (rank + size - 1) % size;
    /* Flipping the lowest bit pairs 0 with 1 and 2 with 3. With an odd number of processes the
       last rank would get a partner equal to size, which is no valid rank. */
    partner = rank ^ 1;
    for (i = 0; i < size; ++i) {
        counts[i] = 1;
        displs[i] = i;
        types[i] = MPI_INT;
        out[i] = rank;
    }

    /* Rootless collectives; MPI_Allreduce also in place and on a split communicator. */
    VSKTRACE_SECTION("collectives");
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    /* sum is input and output here, so it must already hold the result of the call above: 4 on
       each of 4 ranks, and the maximum is 4 again. */
    MPI_Allreduce(MPI_IN_PLACE, &sum, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    MPI_Allgather(&rank, 1, MPI_INT, buf, 1, MPI_INT, MPI_COMM_WORLD);
    MPI_Allgatherv(&rank, 1, MPI_INT, buf, counts, displs, MPI_INT, MPI_COMM_WORLD);
    MPI_Alltoall(out, 1, MPI_INT, buf, 1, MPI_INT, MPI_COMM_WORLD);
    MPI_Alltoallv(out, counts, displs, MPI_INT, buf, counts, displs, MPI_INT, MPI_COMM_WORLD);
    /* MPI_Alltoallw takes displacements in bytes, as each block has its own datatype: with a
       4-byte int 0, 4, 8, 12 rather than 0, 1, 2, 3. They go back to elements right after, for the
       calls further down that count in elements. */
    for (i = 0; i < size; ++i) displs[i] = i * (int)sizeof(int);
    MPI_Alltoallw(out, counts, displs, types, buf, counts, displs, types, MPI_COMM_WORLD);
    for (i = 0; i < size; ++i) displs[i] = i;
    MPI_Reduce_scatter(out, &x, counts, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Reduce_scatter_block(out, &x, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Scan(&one, &x, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Exscan(&one, &x, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Comm_split(MPI_COMM_WORLD, rank % 2, rank, &half);
    MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, half);
    MPI_Comm_free(&half);

    /* Non-blocking collectives, in the order of `forms`. */
    MPI_Ibarrier(MPI_COMM_WORLD, &req[0]);
    /* The roots in this group go up to rank 3, so at least 4 processes are needed. The broadcast
       and the reduction are pending together and therefore write to different variables, x and y. */
    MPI_Ibcast(&x, 1, MPI_INT, 1, MPI_COMM_WORLD, &req[1]);
    MPI_Ireduce(&one, &y, 1, MPI_INT, MPI_SUM, 2, MPI_COMM_WORLD, &req[2]);
    MPI_Waitall(3, req, MPI_STATUSES_IGNORE);
    MPI_Iscatter(out, 1, MPI_INT, &x, 1, MPI_INT, 0, MPI_COMM_WORLD, &req[3]);
    MPI_Wait(&req[3], MPI_STATUS_IGNORE);
    MPI_Iscatterv(out, counts, displs, MPI_INT, &x, 1, MPI_INT, 1, MPI_COMM_WORLD, &req[4]);
    MPI_Wait(&req[4], MPI_STATUS_IGNORE);
    MPI_Igather(&rank, 1, MPI_INT, buf, 1, MPI_INT, 2, MPI_COMM_WORLD, &req[5]);
    MPI_Wait(&req[5], MPI_STATUS_IGNORE);
    MPI_Igatherv(&rank, 1, MPI_INT, buf, counts, displs, MPI_INT, 3, MPI_COMM_WORLD, &req[6]);
    MPI_Wait(&req[6], MPI_STATUS_IGNORE);
    MPI_Iallreduce(&one, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &req[7]);
    MPI_Wait(&req[7], MPI_STATUS_IGNORE);
    MPI_Iallgather(&rank, 1, MPI_INT, buf, 1, MPI_INT, MPI_COMM_WORLD, &req[8]);
    MPI_Wait(&req[8], MPI_STATUS_IGNORE);
    MPI_Iallgatherv(&rank, 1, MPI_INT, buf, counts, displs, MPI_INT, MPI_COMM_WORLD, &req[9]);
    MPI_Wait(&req[9], MPI_STATUS_IGNORE);
    MPI_Ialltoall(out, 1, MPI_INT, buf, 1, MPI_INT, MPI_COMM_WORLD, &req[10]);
    MPI_Wait(&req[10], MPI_STATUS_IGNORE);
    MPI_Ialltoallv(out, counts, displs, MPI_INT, buf, counts, displs, MPI_INT, MPI_COMM_WORLD, &req[11]);
    MPI_Wait(&req[11], MPI_STATUS_IGNORE);
    for (i = 0; i < size; ++i) displs[i] = i * (int)sizeof(int);
    MPI_Ialltoallw(out, counts, displs, types, buf, counts, displs, types, MPI_COMM_WORLD, &req[12]);
    MPI_Wait(&req[12], MPI_STATUS_IGNORE);
    for (i = 0; i < size; ++i) displs[i] = i;
    /* Three requests are pending at once, each with a result variable of its own: x, y and got.
       MPI_Waitall then takes req[13] to req[15]. */
    MPI_Ireduce_scatter(out, &x, counts, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &req[13]);
    MPI_Ireduce_scatter_block(out, &y, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &req[14]);
    MPI_Iscan(&one, &got, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &req[15]);
    MPI_Waitall(3, &req[13], MPI_STATUSES_IGNORE);
    MPI_Iexscan(&one, &x, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &req[16]);
    /* The number of MPI_Test calls varies from run to run, but just one completion is expected for
       Iexscan, that of the call that sets flag. */
    for (flag = 0; !flag;) MPI_Test(&req[16], &flag, MPI_STATUS_IGNORE);

    /* Point-to-point: ring shifts, pairs, and an MPI_Sendrecv answered by MPI_Recv and MPI_Send. */
    VSKTRACE_SECTION("point-to-point");
    for (i = 0; i < RING; ++i) {
        MPI_Sendrecv(&rank, 1, MPI_INT, right, 30, &x, 1, MPI_INT, left, 30, MPI_COMM_WORLD, &st);
        exp_send(right);
        exp_recv(left);
    }
    for (i = 0; i < 2; ++i) {
        x = rank;
        MPI_Sendrecv_replace(&x, 1, MPI_INT, partner, 31, partner, 31, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        exp_send(partner);
        exp_recv(partner);
    }
    if (rank == 0) {
        MPI_Sendrecv(&rank, 1, MPI_INT, 1, 32, &x, 1, MPI_INT, 1, 33, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        exp_send(1);
        exp_recv(1);
    } else if (rank == 1) {
        MPI_Recv(&x, 1, MPI_INT, 0, 32, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Send(&rank, 1, MPI_INT, 0, 33, MPI_COMM_WORLD);
        exp_recv(0);
        exp_send(0);
    }

    /* Persistent requests around the ring. */
    MPI_Send_init(&rank, 1, MPI_INT, right, 40, MPI_COMM_WORLD, &pers[0]);
    MPI_Recv_init(&x, 1, MPI_INT, left, 40, MPI_COMM_WORLD, &pers[1]);
    /* Completion leaves a persistent request inactive but allocated, so the same two handles can
       be started again in the next round; they last until MPI_Request_free. */
    for (i = 0; i < PERSISTENT - 1; ++i) {
        MPI_Startall(2, pers);
        MPI_Waitall(2, pers, MPI_STATUSES_IGNORE);
    }
    MPI_Start(&pers[1]);
    MPI_Start(&pers[0]);
    MPI_Wait(&pers[0], MPI_STATUS_IGNORE);
    MPI_Wait(&pers[1], MPI_STATUS_IGNORE);
    MPI_Request_free(&pers[0]);
    MPI_Request_free(&pers[1]);
    for (i = 0; i < PERSISTENT; ++i) {
        exp_send(right);
        exp_recv(left);
    }

    /* Matched probes: even ranks send two messages to the next rank, which probes and takes them. */
    if (rank % 2 == 0) {
        MPI_Send(&rank, 1, MPI_INT, rank + 1, 50, MPI_COMM_WORLD);
        MPI_Send(out, 2, MPI_INT, rank + 1, 51, MPI_COMM_WORLD);
        exp_send(rank + 1);
        exp_send(rank + 1);
    } else {
        /* MPI_Mprobe takes the message out of matching, so that only a receive through msg can get
           it. */
        MPI_Mprobe(rank - 1, 50, MPI_COMM_WORLD, &msg, &st);
        MPI_Mrecv(&x, 1, MPI_INT, &msg, MPI_STATUS_IGNORE);
        /* Tag 51 is sent to this rank by rank - 1 alone, so MPI_ANY_SOURCE can match no other
           sender. */
        for (flag = 0; !flag;) MPI_Improbe(MPI_ANY_SOURCE, 51, MPI_COMM_WORLD, &flag, &msg, &st);
        MPI_Imrecv(buf, 2, MPI_INT, &msg, &req[0]);
        MPI_Wait(&req[0], MPI_STATUS_IGNORE);
        exp_recv(rank - 1);
        exp_recv(rank - 1);
    }

    /* exp_calls writes on rank 0 only, so that rank must derive the counts of each process from r
       rather than from what it did itself. */
    for (r = 0; r < size; ++r) {
        const int odd = r % 2;
        for (i = 0; i < (int)(sizeof rootless / sizeof *rootless); ++i) {
            snprintf(name, sizeof name, "MPI_%s", rootless[i]);
            exp_calls(r, i == 1 ? 3 : 1, name);
        }
        for (i = 0; i < (int)(sizeof forms / sizeof *forms); ++i) {
            snprintf(name, sizeof name, "MPI_%s", forms[i]);
            exp_calls(r, 1, name);
            snprintf(name, sizeof name, "MPI_Wait for %s", forms[i]);
            exp_calls(r, 1, name);
        }
        exp_calls(r, RING + (r == 0), "MPI_Sendrecv");
        exp_calls(r, RING + (r == 0), "MPI_Sendrecv (send)");
        exp_calls(r, 2, "MPI_Sendrecv_replace");
        exp_calls(r, 2, "MPI_Sendrecv_replace (send)");
        /* The program calls neither MPI_Isend nor MPI_Irecv: each start of a persistent request is
           expected under these names, and on odd ranks MPI_Imrecv as one more MPI_Irecv, 5 + 1 =
           6. */
        exp_calls(r, PERSISTENT, "MPI_Isend");
        exp_calls(r, PERSISTENT + odd, "MPI_Irecv");
        exp_calls(r, PERSISTENT, "MPI_Wait for Isend");
        exp_calls(r, PERSISTENT + odd, "MPI_Wait for Irecv");
        /* Even ranks send twice for the probes and rank 1 once in answer to rank 0. Rank 3 makes
           no MPI_Send, so no line is written for it. */
        if (!odd || r == 1) exp_calls(r, odd ? 1 : 2, "MPI_Send");
        if (odd) {
            /* MPI_Mrecv is expected as MPI_Recv: one on rank 3, two on rank 1 with its receive of
               tag 32. */
            exp_calls(r, 1 + (r == 1), "MPI_Recv");
            exp_calls(r, 1, "MPI_Mprobe");
            /* One per odd rank, however often the loop above polled: unsuccessful probes are not
               expected. */
            exp_calls(r, 1, "MPI_Improbe");
        }
    }
    exp_write_rows();
    MPI_Finalize();
    return 0;
}
