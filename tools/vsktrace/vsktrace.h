/* vsktrace.h: source locations, sections and counters for programs traced with libvsktrace.

   Include it after <mpi.h> in the sources of an MPI program. Every recorded MPI call made in such a
   source then carries its file and line; VSKTRACE_SECTION("name") starts a named section of the run;
   VSKTRACE_COUNT(n) adds n to the counter of its own source line (the totals are written at
   MPI_Finalize). A program built with this header also runs without the tracer: the hooks are weak
   symbols that do nothing unless libvsktrace is loaded (LD_PRELOAD or linked in).
   Define VSKTRACE_NO_LOCATIONS before including it to keep sections and counters only. */
#ifndef VSKTRACE_H
#define VSKTRACE_H

#include <mpi.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef VSKTRACE_BUILDING
#define VSKTRACE_WEAK_ __attribute__((visibility("default")))
#else
#define VSKTRACE_WEAK_ __attribute__((weak))
#endif

/* Source location of the next recorded MPI call. */
void vsktrace_at(const char* file, int line) VSKTRACE_WEAK_;
/* Starts the section of that name (numbered in the order of first use, from 1). */
void vsktrace_section(const char* name) VSKTRACE_WEAK_;
/* Adds n to the counter of the source location file:line. */
void vsktrace_count(unsigned n, const char* file, int line) VSKTRACE_WEAK_;

#ifdef __cplusplus
}
#endif

#define VSKTRACE_SECTION(name) (vsktrace_section ? vsktrace_section(name) : (void)0)
#define VSKTRACE_COUNT(n) (vsktrace_count ? vsktrace_count((n), __FILE__, __LINE__) : (void)0)

#if !defined(VSKTRACE_NO_LOCATIONS) && !defined(VSKTRACE_BUILDING)
#define VSKTRACE_AT_() (vsktrace_at ? vsktrace_at(__FILE__, __LINE__) : (void)0)
#define MPI_Finalize() (VSKTRACE_AT_(), MPI_Finalize())
#define MPI_Init(...) (VSKTRACE_AT_(), MPI_Init(__VA_ARGS__))
#define MPI_Init_thread(...) (VSKTRACE_AT_(), MPI_Init_thread(__VA_ARGS__))
#define MPI_Abort(...) (VSKTRACE_AT_(), MPI_Abort(__VA_ARGS__))
#define MPI_Send(...) (VSKTRACE_AT_(), MPI_Send(__VA_ARGS__))
#define MPI_Bsend(...) (VSKTRACE_AT_(), MPI_Bsend(__VA_ARGS__))
#define MPI_Ssend(...) (VSKTRACE_AT_(), MPI_Ssend(__VA_ARGS__))
#define MPI_Rsend(...) (VSKTRACE_AT_(), MPI_Rsend(__VA_ARGS__))
#define MPI_Recv(...) (VSKTRACE_AT_(), MPI_Recv(__VA_ARGS__))
#define MPI_Isend(...) (VSKTRACE_AT_(), MPI_Isend(__VA_ARGS__))
#define MPI_Ibsend(...) (VSKTRACE_AT_(), MPI_Ibsend(__VA_ARGS__))
#define MPI_Issend(...) (VSKTRACE_AT_(), MPI_Issend(__VA_ARGS__))
#define MPI_Irsend(...) (VSKTRACE_AT_(), MPI_Irsend(__VA_ARGS__))
#define MPI_Irecv(...) (VSKTRACE_AT_(), MPI_Irecv(__VA_ARGS__))
#define MPI_Sendrecv(...) (VSKTRACE_AT_(), MPI_Sendrecv(__VA_ARGS__))
#define MPI_Sendrecv_replace(...) (VSKTRACE_AT_(), MPI_Sendrecv_replace(__VA_ARGS__))
#define MPI_Wait(...) (VSKTRACE_AT_(), MPI_Wait(__VA_ARGS__))
#define MPI_Waitall(...) (VSKTRACE_AT_(), MPI_Waitall(__VA_ARGS__))
#define MPI_Waitany(...) (VSKTRACE_AT_(), MPI_Waitany(__VA_ARGS__))
#define MPI_Waitsome(...) (VSKTRACE_AT_(), MPI_Waitsome(__VA_ARGS__))
#define MPI_Test(...) (VSKTRACE_AT_(), MPI_Test(__VA_ARGS__))
#define MPI_Testall(...) (VSKTRACE_AT_(), MPI_Testall(__VA_ARGS__))
#define MPI_Testany(...) (VSKTRACE_AT_(), MPI_Testany(__VA_ARGS__))
#define MPI_Testsome(...) (VSKTRACE_AT_(), MPI_Testsome(__VA_ARGS__))
#define MPI_Bcast(...) (VSKTRACE_AT_(), MPI_Bcast(__VA_ARGS__))
#define MPI_Reduce(...) (VSKTRACE_AT_(), MPI_Reduce(__VA_ARGS__))
#define MPI_Scatter(...) (VSKTRACE_AT_(), MPI_Scatter(__VA_ARGS__))
#define MPI_Scatterv(...) (VSKTRACE_AT_(), MPI_Scatterv(__VA_ARGS__))
#define MPI_Gather(...) (VSKTRACE_AT_(), MPI_Gather(__VA_ARGS__))
#define MPI_Gatherv(...) (VSKTRACE_AT_(), MPI_Gatherv(__VA_ARGS__))
#define MPI_Barrier(...) (VSKTRACE_AT_(), MPI_Barrier(__VA_ARGS__))
#define MPI_Allreduce(...) (VSKTRACE_AT_(), MPI_Allreduce(__VA_ARGS__))
#define MPI_Allgather(...) (VSKTRACE_AT_(), MPI_Allgather(__VA_ARGS__))
#define MPI_Allgatherv(...) (VSKTRACE_AT_(), MPI_Allgatherv(__VA_ARGS__))
#define MPI_Alltoall(...) (VSKTRACE_AT_(), MPI_Alltoall(__VA_ARGS__))
#define MPI_Alltoallv(...) (VSKTRACE_AT_(), MPI_Alltoallv(__VA_ARGS__))
#define MPI_Alltoallw(...) (VSKTRACE_AT_(), MPI_Alltoallw(__VA_ARGS__))
#define MPI_Reduce_scatter(...) (VSKTRACE_AT_(), MPI_Reduce_scatter(__VA_ARGS__))
#define MPI_Reduce_scatter_block(...) (VSKTRACE_AT_(), MPI_Reduce_scatter_block(__VA_ARGS__))
#define MPI_Scan(...) (VSKTRACE_AT_(), MPI_Scan(__VA_ARGS__))
#define MPI_Exscan(...) (VSKTRACE_AT_(), MPI_Exscan(__VA_ARGS__))
#define MPI_Ibarrier(...) (VSKTRACE_AT_(), MPI_Ibarrier(__VA_ARGS__))
#define MPI_Ibcast(...) (VSKTRACE_AT_(), MPI_Ibcast(__VA_ARGS__))
#define MPI_Ireduce(...) (VSKTRACE_AT_(), MPI_Ireduce(__VA_ARGS__))
#define MPI_Iscatter(...) (VSKTRACE_AT_(), MPI_Iscatter(__VA_ARGS__))
#define MPI_Iscatterv(...) (VSKTRACE_AT_(), MPI_Iscatterv(__VA_ARGS__))
#define MPI_Igather(...) (VSKTRACE_AT_(), MPI_Igather(__VA_ARGS__))
#define MPI_Igatherv(...) (VSKTRACE_AT_(), MPI_Igatherv(__VA_ARGS__))
#define MPI_Iallreduce(...) (VSKTRACE_AT_(), MPI_Iallreduce(__VA_ARGS__))
#define MPI_Iallgather(...) (VSKTRACE_AT_(), MPI_Iallgather(__VA_ARGS__))
#define MPI_Iallgatherv(...) (VSKTRACE_AT_(), MPI_Iallgatherv(__VA_ARGS__))
#define MPI_Ialltoall(...) (VSKTRACE_AT_(), MPI_Ialltoall(__VA_ARGS__))
#define MPI_Ialltoallv(...) (VSKTRACE_AT_(), MPI_Ialltoallv(__VA_ARGS__))
#define MPI_Ialltoallw(...) (VSKTRACE_AT_(), MPI_Ialltoallw(__VA_ARGS__))
#define MPI_Ireduce_scatter(...) (VSKTRACE_AT_(), MPI_Ireduce_scatter(__VA_ARGS__))
#define MPI_Ireduce_scatter_block(...) (VSKTRACE_AT_(), MPI_Ireduce_scatter_block(__VA_ARGS__))
#define MPI_Iscan(...) (VSKTRACE_AT_(), MPI_Iscan(__VA_ARGS__))
#define MPI_Iexscan(...) (VSKTRACE_AT_(), MPI_Iexscan(__VA_ARGS__))
#define MPI_Mprobe(...) (VSKTRACE_AT_(), MPI_Mprobe(__VA_ARGS__))
#define MPI_Improbe(...) (VSKTRACE_AT_(), MPI_Improbe(__VA_ARGS__))
#define MPI_Mrecv(...) (VSKTRACE_AT_(), MPI_Mrecv(__VA_ARGS__))
#define MPI_Imrecv(...) (VSKTRACE_AT_(), MPI_Imrecv(__VA_ARGS__))
#define MPI_Start(...) (VSKTRACE_AT_(), MPI_Start(__VA_ARGS__))
#define MPI_Startall(...) (VSKTRACE_AT_(), MPI_Startall(__VA_ARGS__))
#define MPI_Comm_dup(...) (VSKTRACE_AT_(), MPI_Comm_dup(__VA_ARGS__))
#define MPI_Comm_dup_with_info(...) (VSKTRACE_AT_(), MPI_Comm_dup_with_info(__VA_ARGS__))
#define MPI_Comm_split(...) (VSKTRACE_AT_(), MPI_Comm_split(__VA_ARGS__))
#define MPI_Comm_split_type(...) (VSKTRACE_AT_(), MPI_Comm_split_type(__VA_ARGS__))
#define MPI_Comm_create(...) (VSKTRACE_AT_(), MPI_Comm_create(__VA_ARGS__))
#define MPI_Comm_create_group(...) (VSKTRACE_AT_(), MPI_Comm_create_group(__VA_ARGS__))
#define MPI_Intercomm_create(...) (VSKTRACE_AT_(), MPI_Intercomm_create(__VA_ARGS__))
#define MPI_Intercomm_merge(...) (VSKTRACE_AT_(), MPI_Intercomm_merge(__VA_ARGS__))
#define MPI_Cart_create(...) (VSKTRACE_AT_(), MPI_Cart_create(__VA_ARGS__))
#define MPI_Graph_create(...) (VSKTRACE_AT_(), MPI_Graph_create(__VA_ARGS__))
#define MPI_Dist_graph_create(...) (VSKTRACE_AT_(), MPI_Dist_graph_create(__VA_ARGS__))
#define MPI_Dist_graph_create_adjacent(...) (VSKTRACE_AT_(), MPI_Dist_graph_create_adjacent(__VA_ARGS__))
#define MPI_Cart_sub(...) (VSKTRACE_AT_(), MPI_Cart_sub(__VA_ARGS__))
#define MPI_Comm_free(...) (VSKTRACE_AT_(), MPI_Comm_free(__VA_ARGS__))
#define MPI_Comm_disconnect(...) (VSKTRACE_AT_(), MPI_Comm_disconnect(__VA_ARGS__))
#endif

#endif /* VSKTRACE_H */
