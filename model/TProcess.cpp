/*
 * Keeps the calls of one process as short records that point into a shared table of details.
 * addCall fills both, and detailOf leads back from a position to its detail. Communicators are
 * found by id and position, because an id can occur more than once in the list. Once all calls and
 * communicators are in, resolveCalls stores the communicator's index in the details of sending and
 * receiving calls, and commSlotAt then reads it from there.
 */
#include "TProcess.h"

#include <algorithm>
#include <unordered_map>

#include "CommResolver.h"

namespace {

// Both ends count: created at 10 and freed at 20 covers positions 10 to 20, so the freeing call
// itself still finds its communicator.
bool inForce(const TComm& c, uint32_t position) {
    return c.createdAt <= position && (c.freedAt == 0 || c.freedAt >= position);
}

TComm predefined(uint32_t id) {
    TComm c;
    c.id = id;
    c.freedAt = 0xFFFFFFFFu;
    return c;
}

}  // namespace

TProcess::TProcess(uint32_t node_, uint32_t nodeIndex_, uint32_t rank_)
    : node(node_), nodeIndex(nodeIndex_), rank(rank_) {
    comms.push_back(predefined(COMM_WORLD));
    comms.push_back(predefined(COMM_SELF));
}

TFunc* TProcess::first() {
    cursor = 0;
    return calls.empty() ? nullptr : &calls[0];
}

TFunc* TProcess::next() {
    // At the end the cursor stays on the last record, so further calls keep returning null.
    if (calls.empty() || static_cast<size_t>(cursor) + 1 >= calls.size()) return nullptr;
    return &calls[++cursor];
}

TFunc* TProcess::last() {
    if (calls.empty()) return nullptr;
    cursor = static_cast<uint32_t>(calls.size() - 1);
    return &calls[cursor];
}

void TProcess::addCall(TFunc record, uint32_t detailIndex) {
    const auto position = static_cast<uint32_t>(calls.size());
    // DETAIL_FAR itself is the marker, so 0xFFFFFE is the largest index a record can hold
    // directly.
    if (detailIndex >= DETAIL_FAR) {
        // Positions grow with each append, which gives the order that the binary search in
        // detailOf relies on.
        farDetails.emplace_back(position, detailIndex);
        record.detail = DETAIL_FAR;
    } else {
        record.detail = detailIndex;
    }
    calls.push_back(record);
}

void TProcess::addCall(const TCall& call) {
    // The new detail is unresolved and the comparison includes commSlot, so an entry that already
    // has a slot is not reused.
    const TCallDetail d = call.detail();
    // Calls in a row often share their details: the last entry is reused when it matches.
    if (details.empty() || !(details.back() == d)) details.push_back(d);
    TFunc f;
    f.start = call.start;
    f.end = call.end;
    f.kind = call.kind;
    f.flags = call.flags & 0xFF;
    addCall(f, static_cast<uint32_t>(details.size() - 1));
}

const TCallDetail& TProcess::detailOf(uint32_t position) const {
    const uint32_t d = calls[position].detail;
    if (d != DETAIL_FAR) return details[d];
    // {position, 0} sorts before or equal to any entry of that position, so the search lands on
    // it.
    auto it = std::lower_bound(farDetails.begin(), farDetails.end(), std::pair<uint32_t, uint32_t>{position, 0});
    return details[it->second];
}

TCall TProcess::callAt(uint32_t position) const {
    const TFunc& f = calls[position];
    const TCallDetail& d = detailOf(position);
    return TCall{d.location, f.kind, f.start, f.end, f.flags, d.peer, d.comm, d.tag, d.size};
}

static_assert(COMM_NONE == vsk::CommResolver::npos, "a slot is an index of the resolver");

// Appending leaves the indices already stored in commSlot valid.
void TProcess::addComm(TComm comm) { comms.push_back(std::move(comm)); }

int64_t TProcess::findCommIndex(uint32_t id, uint32_t position) const {
    for (size_t i = 0; i < comms.size(); ++i)
        if (comms[i].id == id && inForce(comms[i], position)) return static_cast<int64_t>(i);
    return -1;
}

const TComm* TProcess::findComm(uint32_t id, uint32_t position) const {
    int64_t i = findCommIndex(id, position);
    return i < 0 ? nullptr : &comms[static_cast<size_t>(i)];
}

void TProcess::freeComm(uint32_t id, uint32_t position) {
    for (TComm& c : comms)
        if (c.id == id) {
            c.freedAt = position;
            return;
        }
}

uint32_t TProcess::commSlotAt(uint32_t position) const {
    const TCallDetail& d = detailOf(position);
    // Other calls may share a detail without sharing its communicator, so a stored slot counts
    // only for calls that send or receive.
    if ((calls[position].flags & (TF_SEND | TF_RECV)) && d.commSlot != COMM_UNRESOLVED) return d.commSlot;
    const int64_t i = findCommIndex(d.comm, position);
    return i < 0 ? COMM_NONE : static_cast<uint32_t>(i);
}

void TProcess::resolveCalls() {
    vsk::CommResolver resolver(comms);
    // Calls that share a detail but not its communicator get a copy of the detail each.
    std::unordered_map<uint64_t, uint32_t> copies;
    bool farUnsorted = false;
    const auto count = static_cast<uint32_t>(calls.size());
    for (uint32_t pos = 0; pos < count; ++pos) {
        TFunc& f = calls[pos];
        if (!(f.flags & (TF_SEND | TF_RECV))) continue;
        const bool far = f.detail == DETAIL_FAR;
        auto farEntry = far ? std::lower_bound(farDetails.begin(), farDetails.end(),
                                               std::pair<uint32_t, uint32_t>{pos, 0})
                            : farDetails.end();
        const uint32_t d = far ? farEntry->second : f.detail;
        const uint32_t slot = resolver.find(details[d].comm, pos);
        const uint32_t known = details[d].commSlot;
        if (known == COMM_UNRESOLVED) details[d].commSlot = slot;
        // The first call to reach a detail sets its slot; later calls with the same slot need no
        // copy.
        if (known == COMM_UNRESOLVED || known == slot) continue;
        // The key joins detail index and slot, so calls with the same pair share one copy. The
        // current table size is the index that copy will get.
        auto [it, fresh] = copies.try_emplace(uint64_t{d} << 32 | slot, static_cast<uint32_t>(details.size()));
        if (fresh) {
            TCallDetail copy = details[d];
            copy.commSlot = slot;
            details.push_back(copy);
        }
        if (far) {
            // Only the index changes here; the entry keeps its position and its place in the list.
            farEntry->second = it->second;
        } else if (it->second < DETAIL_FAR) {
            f.detail = it->second;
        } else {
            farDetails.emplace_back(pos, it->second);
            f.detail = DETAIL_FAR;
            farUnsorted = true;
        }
    }
    if (farUnsorted) std::sort(farDetails.begin(), farDetails.end());
}
