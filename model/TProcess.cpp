#include "TProcess.h"

#include <algorithm>

namespace {

// Processes with up to this many communicators are searched directly; the id index only
// pays off beyond it.
constexpr size_t kDirectSearch = 16;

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
    if (detailIndex >= DETAIL_FAR) {
        farDetails.emplace_back(position, detailIndex);
        record.detail = DETAIL_FAR;
    } else {
        record.detail = detailIndex;
    }
    calls.push_back(record);
}

void TProcess::addCall(const TCall& call) {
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
    auto it = std::lower_bound(farDetails.begin(), farDetails.end(), std::pair<uint32_t, uint32_t>{position, 0});
    return details[it->second];
}

TCall TProcess::callAt(uint32_t position) const {
    const TFunc& f = calls[position];
    const TCallDetail& d = detailOf(position);
    return TCall{d.location, f.kind, f.start, f.end, f.flags, d.peer, d.comm, d.tag, d.size};
}

void TProcess::addComm(TComm comm) { comms.push_back(std::move(comm)); }

void TProcess::indexComms() const {
    commIndex_.clear();
    for (size_t i = 0; i < comms.size(); ++i) {
        CommSlots& s = commIndex_[comms[i].id];
        if (!s.at.empty() && comms[s.at.back()].createdAt > comms[i].createdAt) s.createdSorted = false;
        s.at.push_back(static_cast<uint32_t>(i));
    }
    commIndexed_ = comms.size();
}

const TProcess::CommSlots* TProcess::slotsOf(uint32_t id) const {
    if (commIndexed_ != comms.size()) {
        // Only appends happened since the last index: extend it; otherwise start over.
        if (commIndexed_ < comms.size() && commIndexed_ > 0) {
            for (size_t i = commIndexed_; i < comms.size(); ++i) {
                CommSlots& s = commIndex_[comms[i].id];
                if (!s.at.empty() && comms[s.at.back()].createdAt > comms[i].createdAt) s.createdSorted = false;
                s.at.push_back(static_cast<uint32_t>(i));
            }
            commIndexed_ = comms.size();
        } else {
            indexComms();
        }
    }
    auto it = commIndex_.find(id);
    if (it == commIndex_.end()) return nullptr;
    // A list edited by hand in place: the index no longer names this id.
    if (comms[it->second.at.front()].id != id) {
        indexComms();
        it = commIndex_.find(id);
        if (it == commIndex_.end()) return nullptr;
    }
    return &it->second;
}

int64_t TProcess::findCommIndex(uint32_t id, uint32_t position) const {
    if (comms.size() <= kDirectSearch) {
        commIndexed_ = 0;  // a list that shrank and grew again is indexed afresh
        for (size_t i = 0; i < comms.size(); ++i)
            if (comms[i].id == id && inForce(comms[i], position)) return static_cast<int64_t>(i);
        return -1;
    }
    const CommSlots* s = slotsOf(id);
    if (!s) return -1;
    for (uint32_t i : s->at) {
        const TComm& c = comms[i];
        if (c.id != id) continue;
        if (c.createdAt > position) {
            if (s->createdSorted) break;  // every later one was created later still
            continue;
        }
        if (c.freedAt == 0 || c.freedAt >= position) return i;
    }
    return -1;
}

const TComm* TProcess::findComm(uint32_t id, uint32_t position) const {
    int64_t i = findCommIndex(id, position);
    return i < 0 ? nullptr : &comms[static_cast<size_t>(i)];
}

void TProcess::freeComm(uint32_t id, uint32_t position) {
    if (comms.size() > kDirectSearch) {
        if (const CommSlots* s = slotsOf(id)) {
            for (uint32_t i : s->at)
                if (comms[i].id == id) {
                    comms[i].freedAt = position;
                    return;
                }
        }
        return;
    }
    commIndexed_ = 0;
    for (TComm& c : comms)
        if (c.id == id) {
            c.freedAt = position;
            return;
        }
}
