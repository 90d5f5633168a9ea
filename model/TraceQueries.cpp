// By-rank statistics of TTrace: each query walks the records of the first process with the rank.
#include <algorithm>

#include "MessageRule.h"
#include "TTrace.h"
#include "TimeMath.h"

namespace {

// Walks one process for the message rule, adding `amount(call)` to sent / received for peer q.
template <typename T, typename Amount>
void countMessages(const TProcess& p, uint32_t peerRank, T& sent, T& received, uint32_t section, Amount amount) {
    sent = 0;
    received = 0;
    uint32_t current = 0;
    for (uint32_t pos = 0; pos < p.calls.size(); ++pos) {
        const TCall f = p.callAt(pos);
        if (f.kind == KIND_SECTION) {
            // A section record opens a section that lasts until the next one. It is never counted
            // itself, and calls before the first belong to section 0.
            current = f.location;
            continue;
        }
        // Section 0 asks for no filter, so it covers the whole process, not just the calls before
        // the first section.
        if (section != 0 && current != section) continue;
        const vsk::MessageEffect e = vsk::messageEffect(f.kind, f.flags);
        if (!e.any()) continue;
        const TComm* comm = p.commAt(pos);
        const int32_t worldPeer = vsk::worldPeerOf(comm, f.peer);
        // The sign test must come before the cast: -1 would turn into 4294967295 and could equal a
        // large peerRank.
        const bool peerIsQ = worldPeer >= 0 && static_cast<uint32_t>(worldPeer) == peerRank;
        // Without a communicator, every peer rank counts as a member.
        const bool qMember = !comm || comm->toCommRank(peerRank) != -1;
        const T a = amount(f);
        if (peerIsQ) {
            sent += e.peerSent * a;
            received += e.peerReceived * a;
        }
        // Independent of the peer test above: a call with both peerSent and membersSent equal to 1
        // adds its amount twice when q is both peer and member.
        if (qMember) {
            sent += e.membersSent * a;
            received += e.membersReceived * a;
        }
    }
}

}  // namespace

// Spans from the first call's start to the last call's end in list order, so gaps between calls
// are included: 100 to 250 gives 150. An unknown rank or an empty process gives 0.
int64_t TTrace::processDuration(uint32_t rank) const {
    const TProcess* p = processByRank(rank);
    if (!p || p->calls.empty()) return 0;
    return vsk::wrapSub(p->calls.back().end, p->calls.front().start);
}

// For an unknown rank the four outputs keep their old values, so the caller has to set them
// beforehand.
void TTrace::processTimes(uint32_t rank, int64_t& init, int64_t& fin, int64_t& send, int64_t& recv) const {
    const TProcess* p = processByRank(rank);
    if (!p) return;
    init = fin = send = recv = 0;
    for (const TFunc& f : p->calls) {
        const int64_t d = vsk::wrapSub(f.end, f.start);
        if (f.kind == 1) init = vsk::wrapAdd(init, d);
        if (f.kind == 2) fin = vsk::wrapAdd(fin, d);
        // The tests are not exclusive; one call's duration can enter several totals.
        if (countsAsSendTime(f.flags)) send = vsk::wrapAdd(send, d);
        if (countsAsRecvTime(f.flags)) recv = vsk::wrapAdd(recv, d);
    }
}

int TTrace::processNode(uint32_t rank, uint32_t& nodeIndex, uint32_t& node) const {
    const TProcess* p = processByRank(rank);
    if (!p) return 0;
    nodeIndex = p->nodeIndex;
    node = p->node;
    return 1;
}

int TTrace::messageCounts(uint32_t rank, uint32_t peerRank, int32_t& sent, int32_t& received, uint32_t section) const {
    const TProcess* p = processByRank(rank);
    if (!p) return 0;
    // Counts wrap like the sizes do rather than overflow.
    uint32_t s = 0, r = 0;
    countMessages(*p, peerRank, s, r, section, [](const TCall&) { return uint32_t{1}; });
    sent = static_cast<int32_t>(s);
    received = static_cast<int32_t>(r);
    return 1;
}

// Same walk as messageCounts, weighted by call size. Totals are kept modulo 2^32: 4000000000 plus
// 1000000000 yields 705032704.
int TTrace::messageSizes(uint32_t rank, uint32_t peerRank, uint32_t& sent, uint32_t& received, uint32_t section) const {
    const TProcess* p = processByRank(rank);
    if (!p) return 0;
    countMessages(*p, peerRank, sent, received, section, [](const TCall& f) { return f.size; });
    return 1;
}

// Pairs of kind and count in order of first appearance: kinds 5, 9, 5 give (5,2), (9,1).
std::vector<std::pair<uint32_t, uint32_t>> TTrace::functionCounts(uint32_t rank, uint32_t section) const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const TProcess* p = processByRank(rank);
    if (!p) return out;
    uint32_t current = 0;
    for (uint32_t pos = 0; pos < p->calls.size(); ++pos) {
        const TFunc& f = p->calls[pos];
        if (f.kind == KIND_SECTION) {
            // The stored record holds only an index to its details, so the location is looked up
            // by position.
            current = p->locationOf(pos);
            continue;
        }
        if (section != 0 && current != section) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == f.kind; });
        if (it == out.end())
            out.emplace_back(f.kind, 1u);
        else
            ++it->second;
    }
    return out;
}

// Writes id and creation location side by side and returns the number of pairs. Capacity counts
// array elements: 5 leaves room for 2 pairs, and further open communicators are dropped silently.
uint32_t TTrace::openComms(uint32_t rank, uint32_t capacity, uint32_t* out) const {
    const TProcess* p = processByRank(rank);
    if (!p || !out) return 0;
    uint32_t pairs = 0;
    for (const TComm& c : p->comms) {
        // A freedAt of 0 marks a communicator not yet freed.
        if (c.freedAt != 0) continue;
        if (pairs >= capacity / 2) break;
        out[2 * pairs] = c.id;
        // A createdAt beyond the call list has no call to take a location from, so 0 is written.
        out[2 * pairs + 1] = c.createdAt < p->calls.size() ? p->locationOf(c.createdAt) : 0;
        ++pairs;
    }
    return pairs;
}
