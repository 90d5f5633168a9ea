// Whole-trace passes: each rank's process is walked once, so a table costs one pass over the records.
#include "Statistics.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "TTrace.h"

namespace {

bool isOneToAll(uint32_t kind) { return kind == 5 || kind == 11 || kind == 12; }
bool isAllToOne(uint32_t kind) { return kind == 6 || kind == 13 || kind == 14; }

int64_t wrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Answers TProcess::findComm for a walk in ascending positions without scanning the
// communicator list per record: the answer for an id only changes where a communicator
// with that id is created or stops being in force, so it is cached up to the next such place.
class CommResolver {
public:
    explicit CommResolver(const TProcess& p) : p_(p) {
        for (uint32_t i = 0; i < p.comms.size(); ++i) byId_[p.comms[i].id].push_back(i);
    }

    const TComm* find(uint32_t id, uint32_t pos) {
        if (last_ && last_->id == id && pos >= last_->from && pos < last_->to) return last_->comm;
        Cached& c = cache_[id];
        if (!(c.id == id && c.to != 0 && pos >= c.from && pos < c.to)) compute(id, pos, c);
        last_ = &c;
        return c.comm;
    }

private:
    struct Cached {
        uint32_t id = 0;
        const TComm* comm = nullptr;
        uint64_t from = 0, to = 0;  // the answer holds for positions in [from, to)
    };

    void compute(uint32_t id, uint32_t pos, Cached& c) {
        c.id = id;
        c.comm = nullptr;
        c.from = 0;
        c.to = UINT64_MAX;
        auto it = byId_.find(id);
        if (it == byId_.end()) return;
        for (uint32_t i : it->second) {
            const TComm& k = p_.comms[i];
            const bool inForce = k.createdAt <= pos && (k.freedAt == 0 || k.freedAt >= pos);
            if (inForce && !c.comm) c.comm = &k;
            if (k.createdAt > pos)
                c.to = std::min<uint64_t>(c.to, k.createdAt);
            else
                c.from = std::max<uint64_t>(c.from, k.createdAt);
            if (k.freedAt != 0) {
                const uint64_t gone = uint64_t{k.freedAt} + 1;
                if (gone > pos)
                    c.to = std::min(c.to, gone);
                else
                    c.from = std::max(c.from, gone);
            }
        }
    }

    const TProcess& p_;
    std::unordered_map<uint32_t, std::vector<uint32_t>> byId_;
    std::unordered_map<uint32_t, Cached> cache_;
    const Cached* last_ = nullptr;  // references into an unordered_map stay valid on insertion
};

// Distinct member ranks below n of a communicator, computed once per communicator.
class MemberSets {
public:
    explicit MemberSets(uint32_t n) : n_(n) {}
    const std::vector<uint32_t>& of(const TComm& c) {
        auto [it, fresh] = sets_.try_emplace(&c);
        if (fresh) {
            std::vector<uint32_t>& v = it->second;
            for (uint32_t m : c.members)
                if (m < n_) v.push_back(m);
            std::sort(v.begin(), v.end());
            v.erase(std::unique(v.begin(), v.end()), v.end());
        }
        return it->second;
    }

private:
    uint32_t n_;
    std::unordered_map<const TComm*, std::vector<uint32_t>> sets_;
};

// Fills row r of the matrix from one process, adding amount(call) by the message rule.
// A collective whose members are "everyone" (no communicator, world, self) is added to
// allSent / allReceived and spread over the row afterwards.
template <typename T, typename Amount>
void fillRow(const TProcess& p, uint32_t section, uint32_t n, T* sent, T* received, T& allSent, T& allReceived,
             Amount amount) {
    CommResolver comms(p);
    MemberSets members(n);
    uint32_t current = 0;
    const uint32_t count = static_cast<uint32_t>(p.calls.size());
    for (uint32_t pos = 0; pos < count; ++pos) {
        const TFunc& f = p.calls[pos];
        if (f.kind == KIND_SECTION) {
            current = f.location;
            continue;
        }
        if ((f.flags & (TF_SEND | TF_RECV)) == 0 || (f.flags & TF_WAIT)) continue;
        if (section != 0 && current != section) continue;
        const TComm* comm = comms.find(f.comm, pos);
        const int32_t worldPeer = comm ? comm->toWorldRank(static_cast<uint32_t>(f.peer)) : f.peer;
        const bool peerInRange = worldPeer >= 0 && static_cast<uint32_t>(worldPeer) < n;
        const T a = amount(f);
        auto toMembers = [&](T* row, T& all) {
            if (!comm || comm->id == COMM_WORLD || comm->id == COMM_SELF) {
                all += a;
            } else {
                for (uint32_t q : members.of(*comm)) row[q] += a;
            }
        };
        if (f.flags & TF_SEND) {
            if (isOneToAll(f.kind)) {
                toMembers(sent, allSent);
                if (peerInRange) received[worldPeer] += a;
            } else if (peerInRange) {
                sent[worldPeer] += a;
            }
        }
        if (f.flags & TF_RECV) {
            if (isAllToOne(f.kind)) {
                toMembers(received, allReceived);
                if (peerInRange) sent[worldPeer] += a;
            } else if (peerInRange) {
                received[worldPeer] += a;
            }
        }
    }
}

// Sums are kept in unsigned arithmetic (U, the unsigned variant of T, which may alias T) so that
// they wrap instead of overflowing. Each row is filled in place.
template <typename T, typename U, typename Amount>
TRankMatrix<T> buildMatrix(const TTrace& trace, uint32_t section, Amount amount) {
    TRankMatrix<T> m;
    const uint32_t n = trace.processCount();
    m.n = n;
    m.present.assign(n, 0);
    m.sent.assign(static_cast<size_t>(n) * n, T{});
    m.received.assign(static_cast<size_t>(n) * n, T{});
    for (uint32_t r = 0; r < n; ++r) {
        const TProcess* p = trace.processByRank(r);
        if (!p) continue;
        m.present[r] = 1;
        U* s = reinterpret_cast<U*>(m.sent.data() + static_cast<size_t>(r) * n);
        U* rc = reinterpret_cast<U*>(m.received.data() + static_cast<size_t>(r) * n);
        U allSent{}, allReceived{};
        fillRow<U>(*p, section, n, s, rc, allSent, allReceived, amount);
        if (allSent != 0)
            for (uint32_t q = 0; q < n; ++q) s[q] += allSent;
        if (allReceived != 0)
            for (uint32_t q = 0; q < n; ++q) rc[q] += allReceived;
    }
    return m;
}

}  // namespace

std::vector<TRankTimes> timingTable(const TTrace& trace) {
    const uint32_t n = trace.processCount();
    std::vector<TRankTimes> out(n);
    for (uint32_t r = 0; r < n; ++r) {
        const TProcess* p = trace.processByRank(r);
        if (!p) continue;
        TRankTimes& t = out[r];
        t.present = true;
        if (!p->calls.empty()) t.duration = p->calls.back().end - p->calls.front().start;
        for (const TFunc& f : p->calls) {
            const int64_t d = static_cast<int64_t>(static_cast<uint64_t>(f.end) - static_cast<uint64_t>(f.start));
            if (f.kind == 1) t.init = wrapAdd(t.init, d);
            if (f.kind == 2) t.fin = wrapAdd(t.fin, d);
            if (f.flags & TF_SEND) t.send = wrapAdd(t.send, d);
            if (f.flags & TF_RECV) t.recv = wrapAdd(t.recv, d);
        }
    }
    return out;
}

TRankMatrix<int32_t> messageCountMatrix(const TTrace& trace, uint32_t section) {
    return buildMatrix<int32_t, uint32_t>(trace, section, [](const TFunc&) { return uint32_t{1}; });
}

TRankMatrix<uint32_t> messageSizeMatrix(const TTrace& trace, uint32_t section) {
    return buildMatrix<uint32_t, uint32_t>(trace, section, [](const TFunc& f) { return f.size; });
}

std::vector<TRankFunctions> functionStatistics(const TTrace& trace, uint32_t section) {
    const uint32_t n = trace.processCount();
    std::vector<TRankFunctions> out(n);
    constexpr uint32_t kDirect = 256;  // kinds below this are looked up in a table, others in a map
    std::array<uint32_t, kDirect> slot{};  // index + 1 into counts, 0 = not seen
    std::unordered_map<uint32_t, uint32_t> far;
    for (uint32_t r = 0; r < n; ++r) {
        const TProcess* p = trace.processByRank(r);
        if (!p) continue;
        TRankFunctions& fr = out[r];
        fr.present = true;
        slot.fill(0);
        far.clear();
        uint32_t current = 0;
        for (const TFunc& f : p->calls) {
            if (f.kind == KIND_SECTION) {
                current = f.location;
                continue;
            }
            if (section != 0 && current != section) continue;
            uint32_t* idx;
            if (f.kind < kDirect)
                idx = &slot[f.kind];
            else
                idx = &far[f.kind];
            if (*idx == 0) {
                fr.counts.emplace_back(f.kind, 0u);
                *idx = static_cast<uint32_t>(fr.counts.size());
            }
            ++fr.counts[*idx - 1].second;
        }
    }
    return out;
}
