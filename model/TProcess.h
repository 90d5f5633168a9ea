#pragma once
// One traced process (one rank): its node, its call records, communicators and link store.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "TCallArena.h"
#include "TComm.h"
#include "TFunc.h"
#include "TLink.h"

using TCallList = std::vector<TFunc, TCallAllocator<TFunc>>;

class TProcess {
public:
    uint32_t node = 0;       // IPv4 address, network byte order
    uint32_t nodeIndex = 0;  // dense node number in order of first appearance
    uint32_t rank = 0;
    uint32_t cursor = 0;     // shared iteration cursor of first/next/last
    TCallList calls;
    std::vector<TComm> comms;  // world (91) and self (92) first
    std::vector<TLink> links;  // out-of-line links of the sending calls in `calls`

    TProcess() = default;
    TProcess(uint32_t node, uint32_t nodeIndex, uint32_t rank);  // with world and self communicators

    TFunc* first();
    TFunc* next();
    TFunc* last();

    void addCall(const TFunc& call);
    void addComm(TComm comm);
    const TComm* findComm(uint32_t id, uint32_t position) const;
    // Index into `comms` of the communicator findComm gives, or -1.
    int64_t findCommIndex(uint32_t id, uint32_t position) const;
    void freeComm(uint32_t id, uint32_t position);

    // Links of a call of this process. addLink keeps each call's links contiguous.
    void addLink(TFunc& call, uint32_t rank, const TFunc* receive);
    uint32_t copyLinks(const TFunc& call, TLink* out) const;
    std::span<const TLink> linksOf(const TFunc& call) const;

private:
    // Positions in `comms` by id, in list order, for processes with many communicators.
    // Rebuilt lazily whenever `comms` no longer matches what was indexed.
    struct CommSlots {
        std::vector<uint32_t> at;
        bool createdSorted = true;  // createdAt ascending along `at`
    };
    mutable std::unordered_map<uint32_t, CommSlots> commIndex_;
    mutable size_t commIndexed_ = 0;
    void indexComms() const;
    const CommSlots* slotsOf(uint32_t id) const;
};
