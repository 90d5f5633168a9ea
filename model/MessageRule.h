#pragma once
// The message-counting rule: what one call adds to its process's messages sent to and received
// from other ranks. The by-rank queries, the whole-trace passes and the streaming report all
// count through it.
#include <cstdint>

#include "TComm.h"
#include "TFunc.h"
#include "TraceFormat.h"

namespace vsk {

// What a call adds, in units of its amount (1 for counts, its size for data volumes).
struct MessageEffect {
    uint8_t peerSent = 0;         // to sent[world peer]
    uint8_t peerReceived = 0;     // to received[world peer]
    uint8_t membersSent = 0;      // to sent[q] for every member q of the call's communicator
    uint8_t membersReceived = 0;  // to received[q] for every member q
    bool any() const { return peerSent | peerReceived | membersSent | membersReceived; }
};

// Calls that count as messages: sends and receives, but not the waits that complete them.
inline bool countsAsMessage(uint32_t flags) { return (flags & (TF_SEND | TF_RECV)) != 0 && !(flags & TF_WAIT); }
// The effect of a counted call by its kind and flags. A root of a one-to-all collective sends to
// every member and receives from itself (its peer is the root); a root of an all-to-one
// collective receives from every member and sends to itself; everything else goes to its peer.
inline MessageEffect messageEffect(uint32_t kind, uint32_t flags) {
    MessageEffect e;
    if (!countsAsMessage(flags)) return e;
    if (flags & TF_SEND) {
        if (isOneToAll(kind)) {
            ++e.membersSent;
            ++e.peerReceived;
        } else {
            ++e.peerSent;
        }
    }
    if (flags & TF_RECV) {
        if (isAllToOne(kind)) {
            ++e.membersReceived;
            ++e.peerSent;
        } else {
            ++e.peerReceived;
        }
    }
    return e;
}
// The call's peer in world numbering through the communicator in force (none: the raw peer).
inline int32_t worldPeerOf(const TComm* comm, int32_t peer) {
    if (!comm || comm->id == COMM_WORLD_ID) return peer;
    return comm->toWorldRank(static_cast<uint32_t>(peer));
}
// True when "every member" of the communicator means every rank: none in force, world or self.
inline bool reachesEveryone(const TComm* comm) {
    return !comm || comm->id == COMM_WORLD_ID || comm->id == COMM_SELF_ID;
}

}  // namespace vsk
