/*
 * Decides by its flags whether a call counts as a message, turns its kind and flags into the four
 * amounts of a MessageEffect, and maps its peer to world numbering through the communicator.
 */
#include "MessageRule.h"

#include "TFunc.h"
#include "TraceFormat.h"

namespace vsk {

bool countsAsMessage(uint32_t flags) { return (flags & (TF_SEND | TF_RECV)) != 0 && !(flags & TF_WAIT); }

MessageEffect messageEffect(uint32_t kind, uint32_t flags) {
    MessageEffect e;
    if (!countsAsMessage(flags)) return e;
    // The two tests are independent: a call flagged both TF_SEND and TF_RECV adds up both effects.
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

int32_t worldPeerOf(const TComm* comm, int32_t peer) {
    if (!comm || comm->id == COMM_WORLD_ID) return peer;
    return comm->toWorldRank(static_cast<uint32_t>(peer));
}

bool reachesEveryone(const TComm* comm) {
    return !comm || comm->id == COMM_WORLD_ID || comm->id == COMM_SELF_ID;
}

}  // namespace vsk
