#pragma once
// Straightforward versions of the link pairing and of the alignment passes: every ordered pair
// of processes, every call, exactly as the loops are described. The fast versions in the model
// must give the same links (same order) and the same node shifts.
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "TTrace.h"

// One link as positions: sender process, sending call, receiver rank, receiver process, receive.
using LinkRow = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;

// Every link of the trace in store order (by sender, then call, then link), positions resolved.
std::vector<LinkRow> linkRows(const TTrace& t);

// The pairing over all ordered pairs (P, Q); returns the rows it would store.
std::vector<LinkRow> referenceLinks(const TTrace& t);

// Passes 5 and 6 over all pairs of positions, on the trace's current links and node values.
void referenceAlign(TTrace& t);

// Deep copy of the processes (no links may exist yet).
TTrace cloneTrace(const TTrace& t);

// A small random trace built by hand: odd ranks, nodes, communicators (repeated members,
// foreign ranks, frees, reused ids), tags, collectives with changing roots, waits, unfinished calls.
// With unanswered > 0 every process ends with that many one-to-all collectives as root, which
// nobody takes part in: sends that reach far more processes than answer them.
TTrace randomTrace(std::mt19937& rng, int maxProcs, int maxCalls, int maxTag, int unanswered = 0);
