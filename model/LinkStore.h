#pragma once
// Internal to the model: filling the link stores of the processes from a list of found links.
// Each process keeps the links of its sending calls in one array (TProcess::links), every call's
// links together and in the order they were made, found by the sending call's position (TLink::send).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "TProcess.h"

namespace vsk {

// One link found by a pairing, as positions in the process list and in the processes' calls.
struct FoundLink {
    uint32_t sender, send, receiver, receive;
};

// Writes the links into the senders' stores: per process in call order, each call's links
// together and in receiving process order. Replaces no existing links; sorts `found`.
void storeLinks(std::vector<std::unique_ptr<TProcess>>& procs, std::vector<FoundLink>& found);

// The most links createLinks stores for these processes: 8 per record, and 4096 more. A message
// makes one link from one send record to one receive record, and a collective one link per
// member that made the matching call, so real traces stay far below it. Only sends and receives
// that each reach every process (self or foreign communicators, repeated ranks) exceed it:
// their links would grow with the square of the processes, not with the file.
size_t linkLimit(const std::vector<std::unique_ptr<TProcess>>& procs);

// Removes every link and releases the stores.
void clearLinks(std::vector<std::unique_ptr<TProcess>>& procs);

}  // namespace vsk
