/* Dies inside an MPI call: after a clean exchange, rank 2 either passes MPI_Send a buffer that
   cannot be read (segv), calls MPI_Abort (abort), receives a message longer than its buffer under
   the default error handler (truncate), or is killed by SIGKILL a second after its last calls
   (kill), while the other ranks wait in MPI_Recv for a message from rank 2 that never comes.
   Run with 4 processes. */
#include <mpi.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "expect.h"
#include "vsktrace.h"

static const char* const names[] = {"MPI_Recv", "MPI_Send", "MPI_Finalize"};

/* Every rank tells rank 0 which call it is about to die in, and where (name -1: it leaves no
   unfinished call); collective. */
static void announce(int name, int line) {
    int mine[2] = {name, line}, all[2 * EXP_MAX], size, r;
    char pattern[512];
    PMPI_Comm_size(MPI_COMM_WORLD, &size);
    PMPI_Gather(mine, 2, MPI_INT, all, 2, MPI_INT, 0, MPI_COMM_WORLD);
    for (r = 0; exp_me() == 0 && r < size; ++r) {
        if (all[2 * r] < 0) continue;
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
    do { \
        announce(name, __LINE__); \
        call; \
    } while (0)

int main(int argc, char** argv) {
    int rank, size, token = 0;
    const char* mode = argc > 1 ? argv[1] : "segv";
    int i, big[4] = {0, 0, 0, 0};

    MPI_Init(&argc, &argv);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Send(&rank, 1, MPI_INT, (rank + 1) % size, 1, MPI_COMM_WORLD);
    exp_send((rank + 1) % size);
    MPI_Recv(&token, 1, MPI_INT, (rank + size - 1) % size, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    exp_recv((rank + size - 1) % size);

    /* Records that only the time-based write brings to the file before the kill: the ring's send
       and these 200, not the one after the pause. */
    if (strcmp(mode, "kill") == 0 && rank == 2)
        for (i = 0; i < 200; ++i) MPI_Send(&token, 1, MPI_INT, MPI_PROC_NULL, 5, MPI_COMM_WORLD);
    if (strcmp(mode, "kill") == 0) exp_calls(2, 201, "MPI_Send");
    /* The receive that fails counts nothing: rank 3's message stays unmatched. */
    if (strcmp(mode, "truncate") == 0)
        exp_finding("^Number of sent messages not equal to number of reciev one \\(3 to 2\\)$");
    if (rank != 2) {
        if (strcmp(mode, "truncate") == 0 && rank == 3) {
            exp_send(2); /* completes at once: a short message */
            announce(0, __LINE__ + 2);
            MPI_Send(big, 4, MPI_INT, 2, 98, MPI_COMM_WORLD);
            MPI_Recv(&token, 1, MPI_INT, 2, 99, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        } else {
            LAST_CALL(0, MPI_Recv(&token, 1, MPI_INT, 2, 99, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        }
    } else if (strcmp(mode, "truncate") == 0) {
        /* Four ints into a buffer of one: MPI_ERR_TRUNCATE, fatal by default. */
        LAST_CALL(0, MPI_Recv(&token, 1, MPI_INT, 3, 98, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    } else if (strcmp(mode, "kill") == 0) {
        announce(-1, 0);
        usleep(1100000);
        MPI_Send(&token, 1, MPI_INT, MPI_PROC_NULL, 5, MPI_COMM_WORLD);
        kill(getpid(), SIGKILL);
    } else if (strcmp(mode, "abort") == 0) {
        /* An abort is recorded as an MPI_Finalize that never completed, at the place of the abort. */
        LAST_CALL(2, (usleep(1000000), MPI_Abort(MPI_COMM_WORLD, 3)));
    } else {
        /* An address that cannot be read: the copy inside MPI_Send faults. */
        LAST_CALL(1, (usleep(1000000), MPI_Send((const void*)64, 4096, MPI_INT, 0, 99, MPI_COMM_WORLD)));
    }
    MPI_Finalize();
    return 0;
}
