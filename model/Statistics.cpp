// Whole-trace passes: each rank's process is walked once, so a table costs one pass over the records.
#include "Statistics.h"

#include <algorithm>
#include <array>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "TTrace.h"

namespace {

bool isOneToAll(uint32_t kind) { return kind == 5 || kind == 11 || kind == 12; }
bool isAllToOne(uint32_t kind) { return kind == 6 || kind == 13 || kind == 14; }

int64_t wrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrapSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Answers TProcess::findComm (the first communicator in list order with the id whose
// createdAt <= position <= freedAt, freedAt 0 meaning never freed) for a walk in ascending
// positions, in amortised constant time: the communicators of one id stand in the list in
// ascending createdAt, and one whose freedAt lies behind the walk stays out of force, so a
// cursor per id only moves forward.
class CommResolver {
public:
    explicit CommResolver(const TProcess& p) : p_(p) {
        for (uint32_t i = 0; i < p.comms.size(); ++i) {
            Entry& e = byId_[p.comms[i].id];
            if (!e.indices.empty() && p.comms[e.indices.back()].createdAt > p.comms[i].createdAt) e.sorted = false;
            e.indices.push_back(i);
        }
    }

    const TComm* find(uint32_t id, uint32_t pos) {
        if (lastId_ != id || !last_) {
            auto it = byId_.find(id);
            if (it == byId_.end()) return nullptr;
            lastId_ = id;
            last_ = &it->second;
        }
        Entry& e = *last_;
        if (!e.sorted) return scan(e, pos);
        if (pos < e.pos) e.cursor = 0;  // the walk went back: start over
        e.pos = pos;
        while (e.cursor < e.indices.size() && gone(p_.comms[e.indices[e.cursor]], pos)) ++e.cursor;
        if (e.cursor == e.indices.size()) return nullptr;
        const TComm& c = p_.comms[e.indices[e.cursor]];
        return c.createdAt <= pos ? &c : nullptr;
    }

private:
    struct Entry {
        std::vector<uint32_t> indices;  // positions in the communicator list, in list order
        size_t cursor = 0;              // every entry before it is out of force from pos on
        uint32_t pos = 0;
        bool sorted = true;
    };

    static bool gone(const TComm& c, uint32_t pos) { return c.freedAt != 0 && c.freedAt < pos; }

    const TComm* scan(const Entry& e, uint32_t pos) const {
        for (uint32_t i : e.indices) {
            const TComm& c = p_.comms[i];
            if (c.createdAt <= pos && !gone(c, pos)) return &c;
        }
        return nullptr;
    }

    const TProcess& p_;
    std::unordered_map<uint32_t, Entry> byId_;
    uint32_t lastId_ = 0;
    Entry* last_ = nullptr;  // references into an unordered_map stay valid on insertion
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

// Ranks touched in a scratch row, each listed once (a stamp per rank marks the current row).
class Touched {
public:
    explicit Touched(uint32_t n) : stamp_(n, 0) {}
    void startRow() {
        list_.clear();
        if (++gen_ == 0) {  // stamps wrapped: clear them
            std::fill(stamp_.begin(), stamp_.end(), 0);
            gen_ = 1;
        }
    }
    void mark(uint32_t q) {
        if (stamp_[q] != gen_) {
            stamp_[q] = gen_;
            list_.push_back(q);
        }
    }
    std::vector<uint32_t>& list() { return list_; }

private:
    std::vector<uint32_t> stamp_;
    std::vector<uint32_t> list_;
    uint32_t gen_ = 0;
};

// Adds the messages of one process's records to its row (sent[q], received[q]) by the message
// rule. Collectives to or from the members of a created communicator are counted per
// communicator and spread over its members once, in finish(); those addressed to everyone
// (no communicator, world, self) are summed in allSent / allReceived for the caller.
template <typename U>
class MessageRow {
public:
    MessageRow(const TProcess& p, uint32_t n, U* sent, U* received, Touched* touched = nullptr)
        : comms_(p), n_(n), sent_(sent), received_(received), touched_(touched) {}

    // A record at position pos that passed the section filter; a = its amount.
    void add(const TCall& f, uint32_t pos, U a) {
        const TComm* comm = comms_.find(f.comm, pos);
        int32_t worldPeer;
        if (!comm)
            worldPeer = f.peer;
        else if (comm->id == COMM_WORLD)
            worldPeer = f.peer;
        else
            worldPeer = comm->toWorldRank(static_cast<uint32_t>(f.peer));
        const bool peerInRange = worldPeer >= 0 && static_cast<uint32_t>(worldPeer) < n_;
        if (f.flags & TF_SEND) {
            if (isOneToAll(f.kind)) {
                toMembers(comm, commSent_, allSent_, a);
                if (peerInRange) addAt(received_, static_cast<uint32_t>(worldPeer), a);
            } else if (peerInRange) {
                addAt(sent_, static_cast<uint32_t>(worldPeer), a);
            }
        }
        if (f.flags & TF_RECV) {
            if (isAllToOne(f.kind)) {
                toMembers(comm, commReceived_, allReceived_, a);
                if (peerInRange) addAt(sent_, static_cast<uint32_t>(worldPeer), a);
            } else if (peerInRange) {
                addAt(received_, static_cast<uint32_t>(worldPeer), a);
            }
        }
    }

    // Spreads the per-communicator sums over the members.
    void finish(MemberSets& members) {
        for (const auto& [comm, sum] : commSent_)
            for (uint32_t q : members.of(*comm)) addAt(sent_, q, sum);
        for (const auto& [comm, sum] : commReceived_)
            for (uint32_t q : members.of(*comm)) addAt(received_, q, sum);
    }
    // Adds the sums addressed to everyone to every cell of the row.
    void spreadAll() {
        if (allSent_ != 0)
            for (uint32_t q = 0; q < n_; ++q) sent_[q] += allSent_;
        if (allReceived_ != 0)
            for (uint32_t q = 0; q < n_; ++q) received_[q] += allReceived_;
    }
    U allSent() const { return allSent_; }
    U allReceived() const { return allReceived_; }

    static bool counted(const TCall& f) { return (f.flags & (TF_SEND | TF_RECV)) != 0 && !(f.flags & TF_WAIT); }

private:
    struct CommSums {
        std::unordered_map<const TComm*, U> sums;
        const TComm* lastComm = nullptr;
        U* lastSum = nullptr;  // references into an unordered_map stay valid on insertion
        auto begin() const { return sums.begin(); }
        auto end() const { return sums.end(); }
    };

    void addAt(U* row, uint32_t q, U a) {
        row[q] += a;
        if (touched_) touched_->mark(q);
    }
    static void toMembers(const TComm* comm, CommSums& sums, U& all, U a) {
        if (!comm || comm->id == COMM_WORLD || comm->id == COMM_SELF) {
            all += a;
            return;
        }
        if (sums.lastComm != comm) {
            sums.lastComm = comm;
            sums.lastSum = &sums.sums[comm];
        }
        *sums.lastSum += a;
    }

    CommResolver comms_;
    uint32_t n_;
    U* sent_;
    U* received_;
    Touched* touched_;
    U allSent_{}, allReceived_{};
    CommSums commSent_, commReceived_;
};

template <typename T>
void initMatrix(TRankMatrix<T>& m, uint32_t n) {
    m.n = n;
    m.present.assign(n, 0);
    m.sent.assign(static_cast<size_t>(n) * n, T{});
    m.received.assign(static_cast<size_t>(n) * n, T{});
}

// Row r of a matrix in the unsigned variant U of its type (which may alias it), so that sums
// wrap instead of overflowing.
template <typename U, typename T>
U* rowOf(std::vector<T>& cells, uint32_t r, uint32_t n) {
    return reinterpret_cast<U*>(cells.data() + static_cast<size_t>(r) * n);
}

// The process that answers the by-rank queries for its rank, or null when it answers none
// (rank at or above n, or an earlier process has the rank).
bool ownsRank(const TTrace& trace, const TProcess& p, uint32_t n) {
    return p.rank < n && trace.processByRank(p.rank) == &p;
}

// Kind -> index in a rank's (kind, count) list; kinds below kDirect through a table.
class KindIndex {
public:
    void clear() {
        direct_.fill(0);
        far_.clear();
    }
    uint32_t& slot(uint32_t kind) { return kind < kDirect ? direct_[kind] : far_[kind]; }  // index + 1, 0 = new

private:
    static constexpr uint32_t kDirect = 256;
    std::array<uint32_t, kDirect> direct_{};
    std::unordered_map<uint32_t, uint32_t> far_;
};

// Section numbers met, each once, with a shortcut for a repeat of the latest one.
class SectionSet {
public:
    SectionSet() { seen_.insert(0); }
    void add(uint32_t s) {
        if (s == last_) return;
        last_ = s;
        seen_.insert(s);
    }
    std::vector<uint32_t> sorted() const {
        std::vector<uint32_t> v(seen_.begin(), seen_.end());
        std::sort(v.begin(), v.end());
        return v;
    }

private:
    std::unordered_set<uint32_t> seen_;
    uint32_t last_ = 0;
};

}  // namespace

TPassResult wholeTracePass(const TTrace& trace, const TPassRequest& request) {
    TPassResult out;
    const uint32_t n = trace.processCount();
    if (request.times) out.times.resize(n);
    if (request.counts) out.counts.resize(n);
    if (request.functions) out.functions.resize(n);
    SectionSet sections;
    KindIndex kinds;
    // Scratch row for the counts, with the ranks it touched; emptied after each row.
    std::vector<uint32_t> sentRow, receivedRow;
    std::optional<Touched> touched;
    std::optional<MemberSets> members;
    if (request.counts) {
        sentRow.assign(n, 0);
        receivedRow.assign(n, 0);
        touched.emplace(n);
        members.emplace(n);
    }

    for (const auto& owned : trace.processes) {
        const TProcess& p = *owned;
        const uint32_t count = static_cast<uint32_t>(p.calls.size());
        if (!ownsRank(trace, p, n)) {
            // Only the list of sections looks at every process.
            if (request.sections)
                for (uint32_t pos = 0; pos < count; ++pos)
                    if (p.calls[pos].kind == KIND_SECTION) sections.add(p.locationOf(pos));
            continue;
        }
        const uint32_t r = p.rank;
        TRankTimes* times = request.times ? &out.times[r] : nullptr;
        if (times) {
            times->present = true;
            if (count) times->duration = wrapSub(p.calls.back().end, p.calls.front().start);
        }
        TRankFunctions* functions = request.functions ? &out.functions[r] : nullptr;
        if (functions) {
            functions->present = true;
            kinds.clear();
        }
        std::optional<MessageRow<uint32_t>> messages;
        if (request.counts) {
            touched->startRow();
            messages.emplace(p, n, sentRow.data(), receivedRow.data(), &*touched);
        }

        uint32_t current = 0;
        for (uint32_t pos = 0; pos < count; ++pos) {
            const TCall f = p.callAt(pos);
            if (f.kind == KIND_SECTION) {
                current = f.location;
                if (request.sections) sections.add(current);
                continue;
            }
            if (times) {
                const int64_t d = wrapSub(f.end, f.start);
                if (f.kind == 1) times->init = wrapAdd(times->init, d);
                if (f.kind == 2) times->fin = wrapAdd(times->fin, d);
                if (f.flags & TF_SEND) times->send = wrapAdd(times->send, d);
                if (f.flags & TF_RECV) times->recv = wrapAdd(times->recv, d);
            }
            if (functions && (request.functionSection == 0 || current == request.functionSection)) {
                uint32_t& idx = kinds.slot(f.kind);
                if (idx == 0) {
                    functions->counts.emplace_back(f.kind, 0u);
                    idx = static_cast<uint32_t>(functions->counts.size());
                }
                ++functions->counts[idx - 1].second;
            }
            if (messages && MessageRow<uint32_t>::counted(f) &&
                (request.countSection == 0 || current == request.countSection))
                messages->add(f, pos, 1u);
        }
        if (messages) {
            messages->finish(*members);
            TMessageRow& row = out.counts[r];
            row.present = true;
            row.allSent = messages->allSent();
            row.allReceived = messages->allReceived();
            std::vector<uint32_t>& ranks = touched->list();
            std::sort(ranks.begin(), ranks.end());
            row.cells.reserve(ranks.size());
            for (uint32_t q : ranks) {
                row.cells.push_back(TMessageCell{q, sentRow[q], receivedRow[q]});
                sentRow[q] = receivedRow[q] = 0;
            }
        }
    }
    if (request.sections) out.sections = sections.sorted();
    return out;
}

std::vector<TRankTimes> timingTable(const TTrace& trace) {
    TPassRequest q;
    q.times = true;
    return wholeTracePass(trace, q).times;
}

std::vector<TMessageRow> messageCountRows(const TTrace& trace, uint32_t section) {
    TPassRequest q;
    q.counts = true;
    q.countSection = section;
    return std::move(wholeTracePass(trace, q).counts);
}

namespace {

template <typename T, typename Amount>
TRankMatrix<T> denseMatrix(const TTrace& trace, uint32_t section, Amount amount) {
    TRankMatrix<T> m;
    const uint32_t n = trace.processCount();
    try {
        initMatrix(m, n);
    } catch (const std::bad_alloc&) {
        return TRankMatrix<T>{};  // n * n cells do not fit: an empty matrix
    }
    MemberSets members(n);
    for (const auto& owned : trace.processes) {
        const TProcess& p = *owned;
        if (!ownsRank(trace, p, n)) continue;
        m.present[p.rank] = 1;
        MessageRow<uint32_t> row(p, n, rowOf<uint32_t>(m.sent, p.rank, n), rowOf<uint32_t>(m.received, p.rank, n));
        uint32_t current = 0;
        const uint32_t count = static_cast<uint32_t>(p.calls.size());
        for (uint32_t pos = 0; pos < count; ++pos) {
            const TCall f = p.callAt(pos);
            if (f.kind == KIND_SECTION)
                current = f.location;
            else if (MessageRow<uint32_t>::counted(f) && (section == 0 || current == section))
                row.add(f, pos, amount(f));
        }
        row.finish(members);
        row.spreadAll();
    }
    return m;
}

}  // namespace

TRankMatrix<int32_t> messageCountMatrix(const TTrace& trace, uint32_t section) {
    return denseMatrix<int32_t>(trace, section, [](const TCall&) { return uint32_t{1}; });
}

TRankMatrix<uint32_t> messageSizeMatrix(const TTrace& trace, uint32_t section) {
    return denseMatrix<uint32_t>(trace, section, [](const TCall& f) { return f.size; });
}

std::vector<TRankFunctions> functionStatistics(const TTrace& trace, uint32_t section) {
    TPassRequest q;
    q.functions = true;
    q.functionSection = section;
    return wholeTracePass(trace, q).functions;
}
