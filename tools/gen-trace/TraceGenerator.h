#pragma once
// Synthetic MPI job traces: a deterministic simulation of a stencil code with blocking
// exchanges, collectives on the world and on split communicators, sections and counters.
// Writes the .vsk records in per-rank chunks (each behind a repeated process header) so
// that any size needs only a few megabytes of memory, and the matching .fdb text.
#include <cstdint>
#include <cstdio>
#include <string>

struct GenOptions {
    uint32_t ranks = 8;
    uint32_t nodes = 2;
    uint64_t seed = 1;
    uint64_t targetRecords = 0;      // 0: not set
    uint64_t targetBytes = 0;        // 0: not set
    uint32_t iterations = 0;         // 0: derived from the target (default target: 20000 records)
    uint64_t chunkBytes = 8u << 20;  // buffered trace bytes before the chunks go to the file
    // Faults, off by default so that a generated trace passes every consistency check.
    bool leakComm = false;    // the members of the first row communicator never free it
    bool dropRecv = false;    // rank 1 loses the record of its first blocking receive
    bool unfinished = false;  // the last rank's MPI_Finalize never completes
    // Every iteration also makes a rootless collective, a non-blocking collective with its
    // completion, an MPI_Sendrecv or MPI_Sendrecv_replace ring shift and a matched probe with its
    // receive, cycling through all their kinds. Off by default: the default output stays as it was.
    bool newKinds = false;
};

struct GenStats {
    uint64_t records = 0;  // process headers included
    uint64_t bytes = 0;
    uint32_t iterations = 0;
};

// Iterations that make a trace of about the target size.
uint32_t iterationsFor(const GenOptions& opt);

// Writes the trace to out. False on a write error.
bool generateTrace(const GenOptions& opt, std::FILE* out, GenStats& stats);

// The application database that names the generator's source files and sections.
std::string generatedAppDb();
