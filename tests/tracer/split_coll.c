/* Collectives with roots on communicators made by MPI_Comm_split, MPI_Comm_dup, MPI_Comm_create,
   MPI_Cart_create and MPI_Cart_sub, point-to-point traffic numbered in a split communicator, and a
   split that leaves one rank without a communicator. Every communicator is freed. */
#include <mpi.h>

#include "expect.h"
#include "vsktrace.h"

#define N 8

static void collectives(MPI_Comm c, int root) {
    int me, n, i, counts[EXP_MAX], displs[EXP_MAX];
    double a[N * EXP_MAX], b[N * EXP_MAX];
    MPI_Comm_rank(c, &me);
    MPI_Comm_size(c, &n);
    for (i = 0; i < N * n; ++i) a[i] = i;
    for (i = 0; i < n; ++i) {
        counts[i] = 1 + i;
        displs[i] = N * i;
    }
    MPI_Bcast(a, N, MPI_DOUBLE, root, c);
    exp_root_to_all(c, root);
    MPI_Reduce(a, b, N, MPI_DOUBLE, MPI_SUM, root, c);
    exp_all_to_root(c, root);
    MPI_Scatter(a, N, MPI_DOUBLE, b, N, MPI_DOUBLE, root, c);
    exp_root_to_all(c, root);
    MPI_Gather(b, N, MPI_DOUBLE, a, N, MPI_DOUBLE, root, c);
    exp_all_to_root(c, root);
    MPI_Scatterv(a, counts, displs, MPI_DOUBLE, b, counts[me], MPI_DOUBLE, root, c);
    exp_root_to_all(c, root);
    MPI_Gatherv(b, counts[me], MPI_DOUBLE, a, counts, displs, MPI_DOUBLE, root, c);
    exp_all_to_root(c, root);
}

int main(int argc, char** argv) {
    int rank, size, sub, subSize, token = 0, dims[2] = {0, 0}, periods[2] = {0, 0}, keep[2] = {1, 0};
    int three[3] = {0, 1, 2};
    MPI_Comm halves, dup, grid, rows, some, lonely;
    MPI_Group world, first;
    MPI_Status st;

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);

    /* Even and odd ranks, in reverse order of their world ranks. */
    MPI_Comm_split(MPI_COMM_WORLD, rank % 2, -rank, &halves);
    MPI_Comm_rank(halves, &sub);
    MPI_Comm_size(halves, &subSize);
    VSKTRACE_SECTION("halves");
    collectives(halves, subSize - 1);
    /* A ring inside each half, numbered in the half. */
    if (subSize > 1) {
        MPI_Sendrecv(&rank, 1, MPI_INT, (sub + 1) % subSize, 5, &token, 1, MPI_INT, (sub + subSize - 1) % subSize, 5,
                     halves, &st);
        exp_send(exp_world(halves, (sub + 1) % subSize));
        exp_recv(exp_world(halves, st.MPI_SOURCE));
    }

    VSKTRACE_SECTION("copies");
    MPI_Comm_dup(MPI_COMM_WORLD, &dup);
    collectives(dup, 1 % size);
    MPI_Dims_create(size, 2, dims);
    MPI_Cart_create(dup, 2, dims, periods, 0, &grid);
    MPI_Cart_sub(grid, keep, &rows);
    collectives(rows, 0);

    /* A communicator of ranks 0 to 2 only. */
    MPI_Comm_group(MPI_COMM_WORLD, &world);
    MPI_Group_incl(world, size < 3 ? size : 3, three, &first);
    MPI_Comm_create(MPI_COMM_WORLD, first, &some);
    if (some != MPI_COMM_NULL) {
        collectives(some, 0);
        MPI_Comm_free(&some);
    }
    MPI_Group_free(&first);
    MPI_Group_free(&world);
    /* The last rank stays out of this split. */
    MPI_Comm_split(MPI_COMM_WORLD, rank == size - 1 ? MPI_UNDEFINED : 0, 0, &lonely);
    if (lonely != MPI_COMM_NULL) {
        collectives(lonely, 0);
        MPI_Comm_free(&lonely);
    }

    MPI_Comm_free(&rows);
    MPI_Comm_free(&grid);
    MPI_Comm_free(&dup);
    MPI_Comm_free(&halves);
    exp_write_rows();
    MPI_Finalize();
    return 0;
}
