/* Dies inside an MPI call: after a clean exchange, rank 2 either passes MPI_Send a buffer that
   cannot be read (segv) or calls MPI_Abort (abort), while the other ranks wait in MPI_Recv for a
   message from rank 2 that never comes. Run with 4 processes. */
#include <mpi.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "vsktrace.h"
#include "expect.h"

static const char* const names[] = {"MPI_Recv", "MPI_Send", "MPI_Finalize"};

/* Every rank tells rank 0 which call it is about to die in, and where; collective. */
static void announce(int name, int line) {
    int mine[2] = {name, line}, all[2 * EXP_MAX], size, r;
    char pattern[512];
    PMPI_Comm_size(MPI_COMM_WORLD, &size);
    PMPI_Gather(mine, 2, MPI_INT, all, 2, MPI_INT, 0, MPI_COMM_WORLD);
    for (r = 0; exp_me() == 0 && r < size; ++r) {
        snprintf(pattern, sizeof pattern,
                 "^Function %s was termitated for idle\\|\tProcess rank %d\\|\tLocation     [^ ]*%s:%d$",
                 names[all[2 * r]], r, exp_base(__FILE__), all[2 * r + 1]);
        exp_finding(pattern);
    }
    exp_write_rows();
    PMPI_Barrier(MPI_COMM_WORLD);
}

/* The call and its announcement share one source line. The dying rank gives the others time to
   block in their receive first. */
#define LAST_CALL(name, call) \
    do {                      \
        announce(name, __LINE__); \
        call;                 \
    } while (0)

int main(int argc, char** argv) {
    int rank, size, token = 0;
    int abortMode = argc > 1 && strcmp(argv[1], "abort") == 0;

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Send(&rank, 1, MPI_INT, (rank + 1) % size, 1, MPI_COMM_WORLD);
    exp_send((rank + 1) % size);
    MPI_Recv(&token, 1, MPI_INT, (rank + size - 1) % size, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    exp_recv((rank + size - 1) % size);

    if (rank != 2) {
        LAST_CALL(0, MPI_Recv(&token, 1, MPI_INT, 2, 99, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    } else if (abortMode) {
        /* An abort is recorded as an MPI_Finalize that never completed, at the place of the abort. */
        LAST_CALL(2, (usleep(1000000), MPI_Abort(MPI_COMM_WORLD, 3)));
    } else {
        /* An address that cannot be read: the copy inside MPI_Send faults. */
        LAST_CALL(1, (usleep(1000000), MPI_Send((const void*)64, 4096, MPI_INT, 0, 99, MPI_COMM_WORLD)));
    }
    MPI_Finalize();
    return 0;
}
