#pragma once
// One recorded call. The record itself holds what drawing a bar needs (times, kind, flags); the
// rest of what was read (source location, peer, communicator, tag, size) is kept once per
// distinct value in the owning process (TProcess::details) and found through `detail`.
#include <cstdint>

#include "TraceFormat.h"

inline constexpr uint32_t TF_INITFIN = 0x01;
inline constexpr uint32_t TF_SEND = 0x02;
inline constexpr uint32_t TF_RECV = 0x04;
inline constexpr uint32_t TF_WAIT = 0x08;
inline constexpr uint32_t TF_COLL = 0x20;
// The call's time counts as Send or Recv time although the call is no message to or from one peer:
// the rootless and the non-blocking collectives, MPI_Sendrecv's send side, the matched probes.
// Neither bit makes the call take part in message counts or links.
inline constexpr uint32_t TF_SEND_TIME = 0x40;
inline constexpr uint32_t TF_RECV_TIME = 0x80;
inline bool countsAsSendTime(uint32_t flags) { return (flags & (TF_SEND | TF_SEND_TIME)) != 0; }
inline bool countsAsRecvTime(uint32_t flags) { return (flags & (TF_RECV | TF_RECV_TIME)) != 0; }

// Bit the tracing layer adds to the kind of a call that never completed.
inline constexpr uint32_t KIND_UNFINISHED = 0x800;
inline constexpr uint32_t KIND_SECTION = 67;
inline constexpr uint32_t COMM_WORLD = 91;
inline constexpr uint32_t COMM_SELF = 92;

// commSlot of a detail that no sending or receiving call has been resolved with yet.
inline constexpr uint32_t COMM_UNRESOLVED = 0xFFFFFFFEu;
// commSlot of a call with no communicator in force.
inline constexpr uint32_t COMM_NONE = 0xFFFFFFFFu;

// The fields of a call that a drawn bar does not need.
struct TCallDetail {
    uint32_t location = 0;  // file number << 16 | line; section number for kind 67
    uint32_t size = 0;      // data size; member count for communicator calls
    int32_t tag = 0;
    int32_t peer = 0;  // peer or root, numbered within the communicator
    uint32_t comm = 0;
    // Resolved once a process is loaded, for the calls that send or receive (which share a
    // detail only when they share its communicator): the index in TProcess::comms of the
    // communicator in force, or COMM_NONE.
    uint32_t commSlot = COMM_UNRESOLVED;
    bool operator==(const TCallDetail&) const = default;
};

static_assert(sizeof(TCallDetail) == 24, "one detail per distinct value; keep it compact");

struct TFunc {
    int64_t start = 0;  // local clock of the node, microseconds
    int64_t end = 0;
    uint32_t kind = 0;
    uint32_t flags : 8 = 0;
    // Index of the call's entry in TProcess::details; DETAIL_FAR: look it up by position.
    uint32_t detail : 24 = 0;

    // Computes flags from the kind, the process's rank within the call's communicator and the root.
    void classify(uint32_t kind, int32_t ownRank, int32_t root);
};

inline constexpr uint32_t DETAIL_FAR = 0xFFFFFF;

// A call with every field it was read with: what TProcess::addCall takes and TProcess::callAt gives.
struct TCall {
    uint32_t location = 0;
    uint32_t kind = 0;
    int64_t start = 0;
    int64_t end = 0;
    uint32_t flags = 0;
    int32_t peer = 0;
    uint32_t comm = 0;
    int32_t tag = 0;
    uint32_t size = 0;

    void classify(uint32_t kind, int32_t ownRank, int32_t root);
    TCallDetail detail() const { return TCallDetail{location, size, tag, peer, comm}; }
};

// Flags of a call from its kind, the process's rank within the call's communicator and the root.
inline uint32_t callFlags(uint32_t k, int32_t ownRank, int32_t root) {
    const bool isRoot = ownRank == root;
    uint32_t f = 0;
    switch (k) {
    case 1:
    case 2: f = TF_INITFIN; break;
    case 3:
    case 8:
    case 24: f = TF_SEND; break;
    case 4:
    case 9:
    case 25: f = TF_RECV; break;
    case 5:
    case 11:
    case 12: f = TF_COLL | (isRoot ? TF_SEND : TF_RECV); break;
    case 6:
    case 13:
    case 14: f = TF_COLL | (isRoot ? TF_RECV : TF_SEND); break;
    case vsk::K_SENDRECV_SEND:
    case vsk::K_SENDRECV_REPLACE_SEND: f = TF_SEND; break;
    case vsk::K_SENDRECV:
    case vsk::K_SENDRECV_REPLACE: f = TF_RECV | TF_SEND_TIME; break;
    case vsk::K_MPROBE:
    case vsk::K_IMPROBE: f = TF_RECV_TIME; break;
    default:
        if (vsk::isRootless(k)) {
            f = TF_COLL | TF_SEND_TIME | TF_RECV_TIME;
        } else if (const uint32_t b = vsk::blockingFormOf(k)) {
            // A non-blocking collective and its completion: the time of the blocking form, no message.
            if (vsk::isOneToAll(b))
                f = TF_COLL | (isRoot ? TF_SEND_TIME : TF_RECV_TIME);
            else if (vsk::isAllToOne(b))
                f = TF_COLL | (isRoot ? TF_RECV_TIME : TF_SEND_TIME);
            else
                f = TF_COLL | TF_SEND_TIME | TF_RECV_TIME;
        }
        break;
    }
    if (k & 0x10) f |= TF_WAIT;
    return f;
}

static_assert(sizeof(TFunc) == 24, "call records are stored contiguously; keep them compact");
