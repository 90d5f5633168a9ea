#pragma once
// One traced process (one rank): its node, its call records with their details, communicators
// and link store.
#include <cstdint>
#include <span>
#include <utility>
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
    uint32_t cursor = 0;  // shared iteration cursor of first/next/last
    TCallList calls;
    std::vector<TComm> comms;  // world (91) and self (92) first
    // Links of the sending calls in `calls`, by the position of the sending call (TLink::send),
    // each call's links together and in the order they were made.
    std::vector<TLink> links;
    // Location and message fields of the calls, each distinct value once per run of records
    // that were read together; TFunc::detail indexes it.
    std::vector<TCallDetail> details;
    // (position, index into details) of the calls whose index does not fit TFunc::detail, by position.
    std::vector<std::pair<uint32_t, uint32_t>> farDetails;

    TProcess() = default;
    TProcess(uint32_t node, uint32_t nodeIndex, uint32_t rank);  // with world and self communicators

    TFunc* first();
    TFunc* next();
    TFunc* last();

    // Appends a record with its details.
    void addCall(const TCall& call);
    // Appends a record whose detail index is `detailIndex` (an entry of `details`).
    void addCall(TFunc record, uint32_t detailIndex);

    // Position of a record of this process (its index in `calls`).
    uint32_t positionOf(const TFunc& call) const { return static_cast<uint32_t>(&call - calls.data()); }
    // Details of the call at a position (below calls.size()), or of a record of this process.
    const TCallDetail& detailOf(uint32_t position) const;
    const TCallDetail& detailOf(const TFunc& call) const { return detailOf(positionOf(call)); }
    uint32_t locationOf(uint32_t position) const { return detailOf(position).location; }
    int32_t peerOf(uint32_t position) const { return detailOf(position).peer; }
    uint32_t commOf(uint32_t position) const { return detailOf(position).comm; }
    int32_t tagOf(uint32_t position) const { return detailOf(position).tag; }
    uint32_t sizeOf(uint32_t position) const { return detailOf(position).size; }
    // The call at a position with all its fields.
    TCall callAt(uint32_t position) const;
    void addComm(TComm comm);
    // The first communicator in list order with this id that is in force at the position
    // (created at or before it, not freed before it); a search of the list.
    const TComm* findComm(uint32_t id, uint32_t position) const;
    // Index into `comms` of the communicator findComm gives, or -1.
    int64_t findCommIndex(uint32_t id, uint32_t position) const;
    // Frees the first communicator in list order with this id.
    void freeComm(uint32_t id, uint32_t position);

    // Resolves, for every call that sends or receives, the communicator in force (one walk in
    // call order): what the pairing, the statistics and the by-rank queries read. The reader
    // calls it once a process is complete; a process built by hand calls it when done.
    void resolveCalls();
    // The communicator in force for the call at a position: its index in `comms`, or COMM_NONE.
    // Resolved calls read it from their detail; others are searched.
    uint32_t commSlotAt(uint32_t position) const;
    const TComm* commAt(uint32_t position) const {
        const uint32_t slot = commSlotAt(position);
        return slot == COMM_NONE ? nullptr : &comms[slot];
    }

    // Links of a call of this process. addLink keeps the store in order of the sending calls.
    void addLink(const TFunc& call, uint32_t rank, const TFunc* receive);
    uint32_t copyLinks(const TFunc& call, TLink* out) const;
    std::span<const TLink> linksOf(const TFunc& call) const;
    std::span<const TLink> linksAt(uint32_t position) const;
    uint32_t linkCount(const TFunc& call) const { return static_cast<uint32_t>(linksOf(call).size()); }
};
