/*
 * Builds a list of call kinds and names once, in the constructor, and answers lookups by scanning
 * it. The fixed kinds come first, then the rootless collectives, the send-receive and probe kinds,
 * and last the non-blocking forms, whose names are derived from the blocking ones. The first match
 * wins, so an earlier entry hides a later one with the same kind.
 */
#include "TFuncTable.h"

#include <cctype>

#include "TraceFormat.h"

TFuncTable::TFuncTable()
    : entries_{{1, "MPI_Init"},
               {2, "MPI_Finalize"},
               {3, "MPI_Send"},
               {4, "MPI_Recv"},
               {8, "MPI_Isend"},
               {9, "MPI_Irecv"},
               {16, "MPI_Wait"},
               {6, "MPI_Reduce"},
               {5, "MPI_Bcast"},
               {11, "MPI_Scatter"},
               {12, "MPI_Scatterv"},
               {13, "MPI_Gather"},
               {14, "MPI_Gatherv"},
               {32, "MPI_Comm_dup"},
               {33, "MPI_Comm_split"},
               {34, "MPI_Cart_create"},
               {35, "MPI_Cart_sub"},
               {36, "MPI_Comm_free"},
               {24, "MPI_Wait for Isend"},
               {25, "MPI_Wait for Irecv"}} {
    // Kinds added later, after the first twenty so that those keep their order.
    static const struct {
        uint32_t kind;
        const char* name;
    } rootless[] = {{vsk::K_BARRIER, "Barrier"},
                    {vsk::K_ALLREDUCE, "Allreduce"},
                    {vsk::K_ALLGATHER, "Allgather"},
                    {vsk::K_ALLGATHERV, "Allgatherv"},
                    {vsk::K_ALLTOALL, "Alltoall"},
                    {vsk::K_ALLTOALLV, "Alltoallv"},
                    {vsk::K_ALLTOALLW, "Alltoallw"},
                    {vsk::K_REDUCE_SCATTER, "Reduce_scatter"},
                    {vsk::K_REDUCE_SCATTER_BLOCK, "Reduce_scatter_block"},
                    {vsk::K_SCAN, "Scan"},
                    {vsk::K_EXSCAN, "Exscan"}};
    // The table holds bare names because the non-blocking entries below are built from the same
    // rows.
    for (const auto& e : rootless) entries_.emplace_back(e.kind, std::string("MPI_") + e.name);
    entries_.emplace_back(vsk::K_SENDRECV, "MPI_Sendrecv");
    entries_.emplace_back(vsk::K_SENDRECV_SEND, "MPI_Sendrecv (send)");
    entries_.emplace_back(vsk::K_SENDRECV_REPLACE, "MPI_Sendrecv_replace");
    entries_.emplace_back(vsk::K_SENDRECV_REPLACE_SEND, "MPI_Sendrecv_replace (send)");
    entries_.emplace_back(vsk::K_MPROBE, "MPI_Mprobe");
    entries_.emplace_back(vsk::K_IMPROBE, "MPI_Improbe");
    // Non-blocking collectives and their completions, named after the blocking form.
    static const struct {
        uint32_t kind;
        const char* name;
    } rooted[] = {{vsk::K_BCAST, "Bcast"},       {vsk::K_REDUCE, "Reduce"}, {vsk::K_SCATTER, "Scatter"},
                  {vsk::K_SCATTERV, "Scatterv"}, {vsk::K_GATHER, "Gather"}, {vsk::K_GATHERV, "Gatherv"}};
    // Adds two entries per collective: the starting call, and its completion, whose kind is the
    // starting kind with KIND_WAIT_BIT set.
    auto nonBlocking = [&](uint32_t kind, const char* name) {
        const uint32_t start = vsk::nonBlockingFormOf(kind);
        // Lowercases the first letter and appends the rest, so "Bcast" becomes "MPI_Ibcast". The
        // name must not be empty, since name + 1 skips one character.
        entries_.emplace_back(start, std::string("MPI_I") + char(std::tolower(name[0])) + (name + 1));
        entries_.emplace_back(start | vsk::KIND_WAIT_BIT,
                              std::string("MPI_Wait for I") + char(std::tolower(name[0])) + (name + 1));
    };
    for (const auto& e : rooted) nonBlocking(e.kind, e.name);
    for (const auto& e : rootless) nonBlocking(e.kind, e.name);
}

std::string TFuncTable::nameOf(uint32_t kind) const {
    // No bits are masked off: kind 3 with KIND_UNFINISHED added is 2051 and does not match the
    // entry for 3.
    for (const auto& [code, name] : entries_)
        if (code == kind) return name;
    return "Unknown";
}
