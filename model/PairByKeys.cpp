// The pairing by keys. The sends and the candidate receives of every process are indexed by
// (process, key), the key being the communicator with the tag (point-to-point) or with the kind
// (collectives); joining what the two sides list by rank gives the (receiver, sender, key)
// triples that can link at all, and each pair of processes then walks only its own calls.
#include "PairByKeys.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "LinkStore.h"
#include "PeerSet.h"

namespace vsk {

namespace {

// One side of the pairing (the sends, or the candidate receives) of every process, cut into
// slices by process and key, each in call order. nextFor() finds the first call of a slice from
// a given index on whose peer set holds a given rank, without walking the calls that do not:
// calls for one rank are listed by rank, calls for every member of a communicator are grouped by
// communicator and listed by member, calls for everyone are listed apart. Calls for every
// non-member, and member groups of a communicator that serves many slices, are tested one group
// at a time.
class PairingSide {
public:
    struct Entry {
        uint32_t proc, key, pos;  // process, key, position of the call
        PeerSet set;
    };
    struct Range {
        uint32_t begin = 0, end = 0;
        bool empty() const { return begin == end; }
    };
    struct Slice {
        uint32_t proc, key, begin, end;  // entries [begin, end)
        Range everyone;                  // into everyoneEntries_: calls for every process
        Range validRanks;                // into validRankEntries_: calls for every valid rank
        Range memberGroups;              // into memberGroups: calls for the members of a communicator
        Range nonMemberGroups;           // into nonMemberGroups: calls for the non-members
        Range scannedGroups;             // into scannedGroups_: member groups tested one by one
    };
    struct Group {  // calls of a slice for the members (or non-members) of one communicator
        const TComm* comm;
        uint32_t begin, end;  // range in the group entry list
        uint32_t lastEntry;   // entry index of the group's last call
    };
    struct RankEntry {  // a slice has calls for a rank: at entry `at` (forRank) or in group `at` (forMemberRank)
        uint32_t slice, rank, at;
        auto operator<=>(const RankEntry&) const = default;
    };

    std::vector<Entry> entries;
    std::vector<Slice> slices;
    std::vector<RankEntry> forRank, forMemberRank;
    std::vector<Group> memberGroups, nonMemberGroups;

    void add(uint32_t proc, uint32_t key, uint32_t pos, const PeerSet& set) {
        entries.push_back({proc, key, pos, set});
    }

    void build(std::vector<CommRanks>& ranks) {
        ranks_ = &ranks;
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.proc != b.proc) return a.proc < b.proc;
            return a.key != b.key ? a.key < b.key : a.pos < b.pos;
        });
        auto at = [](const auto& v) { return static_cast<uint32_t>(v.size()); };
        for (uint32_t i = 0; i < entries.size();) {
            Slice sl{entries[i].proc, entries[i].key, i, i, {}, {}, {}, {}, {}};
            const uint32_t s = at(slices);
            sl.everyone.begin = at(everyoneEntries_);
            sl.validRanks.begin = at(validRankEntries_);
            sl.memberGroups.begin = at(memberGroups);
            sl.nonMemberGroups.begin = at(nonMemberGroups);
            for (; i < entries.size() && entries[i].proc == sl.proc && entries[i].key == sl.key; ++i) {
                const PeerSet& set = entries[i].set;
                switch (set.reach) {
                case Reach::None: break;
                case Reach::Single: forRank.push_back({s, set.rank, i}); break;
                case Reach::All: everyoneEntries_.push_back(i); break;
                case Reach::AllValid: validRankEntries_.push_back(i); break;
                case Reach::Members: group(memberGroups, memberEntries_, sl.memberGroups.begin, set.comm, i); break;
                case Reach::NonMembers:
                    group(nonMemberGroups, nonMemberEntries_, sl.nonMemberGroups.begin, set.comm, i);
                    break;
                }
            }
            sl.end = i;
            sl.everyone.end = at(everyoneEntries_);
            sl.validRanks.end = at(validRankEntries_);
            sl.memberGroups.end = at(memberGroups);
            sl.nonMemberGroups.end = at(nonMemberGroups);
            slices.push_back(sl);
        }
        // A communicator serving many slices (receives for every member under many tags) has
        // its groups tested member by member instead: listing its members for each slice
        // would cost far more than its member list.
        std::unordered_map<const TComm*, uint32_t> uses;
        for (const Group& g : memberGroups) ++uses[g.comm];
        for (uint32_t s = 0; s < slices.size(); ++s) {
            Slice& sl = slices[s];
            sl.scannedGroups.begin = at(scannedGroups_);
            for (uint32_t g = sl.memberGroups.begin; g < sl.memberGroups.end; ++g) {
                if (uses[memberGroups[g].comm] > kListedUses) {
                    scannedGroups_.push_back(g);
                    continue;
                }
                for (const auto& m : ranks[sl.proc].table(*memberGroups[g].comm))
                    forMemberRank.push_back({s, m.first, g});
            }
            sl.scannedGroups.end = at(scannedGroups_);
        }
        std::sort(forRank.begin(), forRank.end());
        std::sort(forMemberRank.begin(), forMemberRank.end());
    }

    // Slices with calls that nextFor() tests group by group; finding pairs checks them with nextFor().
    bool testedByGroup(const Slice& sl) const { return !sl.scannedGroups.empty() || !sl.nonMemberGroups.empty(); }

    // Index of the slice of a process and key, or npos.
    uint32_t slice(uint32_t proc, uint32_t key) const {
        auto before = [](const Slice& a, const std::pair<uint32_t, uint32_t>& k) {
            return a.proc != k.first ? a.proc < k.first : a.key < k.second;
        };
        auto it = std::lower_bound(slices.begin(), slices.end(), std::pair{proc, key}, before);
        return it != slices.end() && it->proc == proc && it->key == key ? static_cast<uint32_t>(it - slices.begin())
                                                                        : npos;
    }

    bool hasEveryone(const Slice& sl) const { return !sl.everyone.empty() || !sl.validRanks.empty(); }
    // Its calls for everyone skip the invalid rank 0xFFFFFFFF.
    bool everyoneValidOnly(const Slice& sl) const { return sl.everyone.empty(); }

    // First entry index >= from in slice s whose set holds rank, or the slice's end.
    uint32_t nextFor(uint32_t s, uint32_t rank, uint32_t from) {
        const Slice& sl = slices[s];
        uint32_t best = sl.end;
        auto it = std::lower_bound(forRank.begin(), forRank.end(), RankEntry{s, rank, from});
        if (it != forRank.end() && it->slice == s && it->rank == rank) best = it->at;
        auto [lo, hi] = std::equal_range(forMemberRank.begin(), forMemberRank.end(), RankEntry{s, rank, 0},
                                         [](const RankEntry& a, const RankEntry& b) {
                                             return a.slice != b.slice ? a.slice < b.slice : a.rank < b.rank;
                                         });
        auto g = std::partition_point(lo, hi, [&](const RankEntry& f) { return memberGroups[f.at].lastEntry < from; });
        if (g != hi) best = std::min(best, firstFrom(memberGroups[g->at], memberEntries_, from));
        best = std::min(best, firstIn(everyoneEntries_, sl.everyone, from));
        if (rank != npos) best = std::min(best, firstIn(validRankEntries_, sl.validRanks, from));
        const auto nonMemberEnd = nonMemberGroups.begin() + sl.nonMemberGroups.end;
        auto ng = std::partition_point(nonMemberGroups.begin() + sl.nonMemberGroups.begin, nonMemberEnd,
                                       [&](const Group& x) { return x.lastEntry < from; });
        for (; ng != nonMemberEnd && nonMemberEntries_[ng->begin] < best; ++ng)
            if ((*ranks_)[sl.proc].indexOf(*ng->comm, rank) < 0) {
                best = std::min(best, firstFrom(*ng, nonMemberEntries_, from));
                break;
            }
        const auto scannedEnd = scannedGroups_.begin() + sl.scannedGroups.end;
        auto sg = std::partition_point(scannedGroups_.begin() + sl.scannedGroups.begin, scannedEnd,
                                       [&](uint32_t x) { return memberGroups[x].lastEntry < from; });
        for (; sg != scannedEnd && memberEntries_[memberGroups[*sg].begin] < best; ++sg)
            if ((*ranks_)[sl.proc].indexOf(*memberGroups[*sg].comm, rank) >= 0) {
                best = std::min(best, firstFrom(memberGroups[*sg], memberEntries_, from));
                break;
            }
        return best;
    }

private:
    static void group(std::vector<Group>& groups, std::vector<uint32_t>& list, uint32_t first, const TComm* comm,
                      uint32_t i) {
        if (groups.size() == first || groups.back().comm != comm)
            groups.push_back({comm, static_cast<uint32_t>(list.size()), static_cast<uint32_t>(list.size()), i});
        list.push_back(i);
        groups.back().end = static_cast<uint32_t>(list.size());
        groups.back().lastEntry = i;
    }
    static uint32_t firstFrom(const Group& g, const std::vector<uint32_t>& list, uint32_t from) {
        return *std::lower_bound(list.begin() + g.begin, list.begin() + g.end, from);
    }
    static uint32_t firstIn(const std::vector<uint32_t>& list, Range r, uint32_t from) {
        auto it = std::lower_bound(list.begin() + r.begin, list.begin() + r.end, from);
        return it != list.begin() + r.end ? *it : npos;
    }

    static constexpr uint32_t kListedUses = 4;
    std::vector<CommRanks>* ranks_ = nullptr;
    std::vector<uint32_t> everyoneEntries_, validRankEntries_, memberEntries_, nonMemberEntries_, scannedGroups_;
};

// A (receiver, sender, key) triple: the sender has a send for the receiver and the receiver a
// candidate for the sender under that key.
struct KeyedPair {
    uint32_t receiver, sender, key;
    auto operator<=>(const KeyedPair&) const = default;
};

// A call for one rank (or for every member of a communicator, listed by member) under a key.
struct RankEdge {
    uint32_t key, senderRank, receiverRank;
    uint32_t proc;  // the process that made the call: the sender, or the receiver
    auto operator<=>(const RankEdge&) const = default;
};
bool byReceiverRank(const RankEdge& a, const RankEdge& b) {
    return std::tie(a.key, a.receiverRank, a.senderRank) < std::tie(b.key, b.receiverRank, b.senderRank);
}

// A slice with calls for every process (or every valid rank).
struct ForEveryone {
    uint32_t key, rank, proc;
    bool validOnly;
};
bool byKey(const ForEveryone& a, const ForEveryone& b) { return a.key < b.key; }

class KeyPairing {
public:
    explicit KeyPairing(std::vector<std::unique_ptr<TProcess>>& procs, size_t maxLinks)
        : procs_(procs), ranks_(procs.size()), maxLinks_(maxLinks), maxPairs_(2 * std::min(maxLinks, kUnbounded / 4)),
          compactAt_(maxPairs_ + 4096) {
        for (size_t i = 0; i < procs.size(); ++i) ranks_[i].reset(*procs[i]);
    }

    bool run() {
        index();
        if (!findPairs()) return false;
        compactPairs();
        std::vector<FoundLink> found;
        if (!link(found)) return false;
        storeLinks(procs_, found);
        return true;
    }

private:
    static constexpr size_t kUnbounded = ~size_t{0};

    uint32_t rankOf(uint32_t proc) const { return procs_[proc]->rank; }

    void compactPairs() {
        std::sort(pairs_.begin(), pairs_.end());
        pairs_.erase(std::unique(pairs_.begin(), pairs_.end()), pairs_.end());
    }

    // Adds a triple; false when there are more distinct triples than maxPairs_. The lists can
    // name a triple more than once, so the list is compacted whenever it has grown by maxPairs_.
    bool addPair(const KeyedPair& k) {
        pairs_.push_back(k);
        if (pairs_.size() < compactAt_) return true;
        compactPairs();
        if (pairs_.size() > maxPairs_) return false;
        compactAt_ = pairs_.size() + maxPairs_ + 4096;
        return true;
    }

    // Lists every send and candidate under its key, keys numbered densely.
    void index() {
        struct KeyHash {
            size_t operator()(uint64_t k) const { return static_cast<size_t>((k ^ (k >> 31)) * 0x9E3779B97F4A7C15ull); }
        };
        std::unordered_map<uint64_t, uint32_t, KeyHash> keyIds[2];  // by tag, by kind
        auto keyOf = [&](uint32_t comm, int32_t value, bool byKind) {
            const uint64_t k = static_cast<uint64_t>(comm) << 32 | static_cast<uint32_t>(value);
            auto [it, fresh] = keyIds[byKind].try_emplace(k, 0);
            if (fresh) it->second = static_cast<uint32_t>(keyIds[0].size() + keyIds[1].size() - 1);
            return it->second;
        };
        for (uint32_t i = 0; i < procs_.size(); ++i) {
            const TProcess& X = *procs_[i];
            maxCalls_ = std::max(maxCalls_, X.calls.size());
            for (uint32_t j = 0; j < X.calls.size(); ++j) {
                const TFunc& f = X.calls[j];
                if (!isCandidate(f) && !isSend(f)) continue;
                const TCallDetail& d = X.detailOf(j);
                if (isCandidate(f)) {
                    const PeerSet set = receiveSet(ranks_[i], X, f, j);
                    if (set.reach != Reach::None) {
                        candidates_.add(i, keyOf(d.comm, d.tag, false), j, set);
                        if (f.flags & TF_COLL)
                            candidates_.add(i, keyOf(d.comm, static_cast<int32_t>(f.kind), true), j, set);
                    }
                }
                if (isSend(f)) {
                    const PeerSet set = sendSet(ranks_[i], X, f, j);
                    if (set.reach == Reach::None) continue;
                    const bool coll = (f.flags & TF_COLL) != 0;
                    sends_.add(i, keyOf(d.comm, coll ? static_cast<int32_t>(f.kind) : d.tag, coll), j, set);
                }
            }
        }
        for (auto& m : keyIds) std::unordered_map<uint64_t, uint32_t, KeyHash>().swap(m);
        sends_.build(ranks_);
        candidates_.build(ranks_);
    }

    // The triples that can link, some more than once. Each one either makes a link or finds the
    // candidates of its key taken by the other key of a collective receive, so there are at most
    // twice as many as links; they are found by joining what each side lists by rank.
    bool findPairs() {
        std::vector<RankEdge> sendEdges, candidateEdges;
        for (const auto* list : {&sends_.forRank, &sends_.forMemberRank})
            for (const PairingSide::RankEntry& f : *list) {
                const PairingSide::Slice& sl = sends_.slices[f.slice];
                sendEdges.push_back({sl.key, rankOf(sl.proc), f.rank, sl.proc});
            }
        for (const auto* list : {&candidates_.forRank, &candidates_.forMemberRank})
            for (const PairingSide::RankEntry& f : *list) {
                const PairingSide::Slice& sl = candidates_.slices[f.slice];
                candidateEdges.push_back({sl.key, f.rank, rankOf(sl.proc), sl.proc});
            }
        for (auto* v : {&sendEdges, &candidateEdges}) {
            std::sort(v->begin(), v->end());
            v->erase(std::unique(v->begin(), v->end()), v->end());
        }
        if (!joinRankEdges(sendEdges, candidateEdges)) return false;

        std::vector<ForEveryone> sendsForEveryone, candidatesForEveryone;
        for (const auto& sl : sends_.slices)
            if (sends_.hasEveryone(sl))
                sendsForEveryone.push_back({sl.key, rankOf(sl.proc), sl.proc, sends_.everyoneValidOnly(sl)});
        for (const auto& sl : candidates_.slices)
            if (candidates_.hasEveryone(sl))
                candidatesForEveryone.push_back({sl.key, rankOf(sl.proc), sl.proc, candidates_.everyoneValidOnly(sl)});
        std::stable_sort(sendsForEveryone.begin(), sendsForEveryone.end(), byKey);
        std::stable_sort(candidatesForEveryone.begin(), candidatesForEveryone.end(), byKey);

        // Sends for everyone against the candidates that accept their rank.
        for (const ForEveryone& w : sendsForEveryone)
            for (auto it =
                     std::lower_bound(candidateEdges.begin(), candidateEdges.end(), RankEdge{w.key, w.rank, 0, 0});
                 it != candidateEdges.end() && it->key == w.key && it->senderRank == w.rank; ++it)
                if (it->proc != w.proc && !(w.validOnly && it->receiverRank == npos) &&
                    !addPair({it->proc, w.proc, w.key}))
                    return false;
        // Candidates for everyone against the sends to their rank.
        std::sort(sendEdges.begin(), sendEdges.end(), [](const RankEdge& a, const RankEdge& b) {
            return std::tie(a.key, a.receiverRank, a.senderRank, a.proc) <
                   std::tie(b.key, b.receiverRank, b.senderRank, b.proc);
        });
        for (const ForEveryone& w : candidatesForEveryone)
            for (auto it = std::lower_bound(sendEdges.begin(), sendEdges.end(), RankEdge{w.key, 0, w.rank, 0},
                                            byReceiverRank);
                 it != sendEdges.end() && it->key == w.key && it->receiverRank == w.rank; ++it)
                if (it->proc != w.proc && !(w.validOnly && it->senderRank == npos) &&
                    !addPair({w.proc, it->proc, w.key}))
                    return false;
        return joinEveryone(sendsForEveryone, candidatesForEveryone) &&
               pairsTestedByGroup(sendEdges, candidateEdges, sendsForEveryone, candidatesForEveryone);
    }

    // Calls for one rank against calls for one rank: equal (key, sender rank, receiver rank).
    bool joinRankEdges(const std::vector<RankEdge>& sendEdges, const std::vector<RankEdge>& candidateEdges) {
        auto sameRanks = [](const RankEdge& a, const RankEdge& b) {
            return a.key == b.key && a.senderRank == b.senderRank && a.receiverRank == b.receiverRank;
        };
        for (size_t a = 0, b = 0; a < sendEdges.size() && b < candidateEdges.size();) {
            const RankEdge &s = sendEdges[a], &c = candidateEdges[b];
            if (sameRanks(s, c)) {
                size_t ae = a, be = b;
                while (ae < sendEdges.size() && sameRanks(sendEdges[ae], s)) ++ae;
                while (be < candidateEdges.size() && sameRanks(candidateEdges[be], c)) ++be;
                for (size_t i = a; i < ae; ++i)
                    for (size_t j = b; j < be; ++j)
                        if (sendEdges[i].proc != candidateEdges[j].proc &&
                            !addPair({candidateEdges[j].proc, sendEdges[i].proc, sendEdges[i].key}))
                            return false;
                a = ae;
                b = be;
            } else if (std::tie(s.key, s.senderRank, s.receiverRank) < std::tie(c.key, c.senderRank, c.receiverRank)) {
                ++a;
            } else {
                ++b;
            }
        }
        return true;
    }

    // Everyone against everyone: every such pair links or loses its candidates to another key.
    bool joinEveryone(const std::vector<ForEveryone>& sends, const std::vector<ForEveryone>& cands) {
        for (size_t a = 0, b = 0; a < sends.size() && b < cands.size();) {
            if (sends[a].key < cands[b].key) {
                ++a;
                continue;
            }
            if (cands[b].key < sends[a].key) {
                ++b;
                continue;
            }
            size_t ae = a, be = b;
            while (ae < sends.size() && sends[ae].key == sends[a].key) ++ae;
            while (be < cands.size() && cands[be].key == cands[b].key) ++be;
            for (size_t i = a; i < ae; ++i)
                for (size_t j = b; j < be; ++j)
                    if (sends[i].proc != cands[j].proc && !(sends[i].validOnly && cands[j].rank == npos) &&
                        !(cands[j].validOnly && sends[i].rank == npos) &&
                        !addPair({cands[j].proc, sends[i].proc, sends[i].key}))
                        return false;
            a = ae;
            b = be;
        }
        return true;
    }

    // Slices with calls that nextFor() tests group by group (communicators serving many slices,
    // and calls for every non-member, peer -1): against the sends to their rank (sendEdges is by
    // receiver rank now) or the candidates for their rank, against calls for everyone, and
    // against each other.
    bool pairsTestedByGroup(const std::vector<RankEdge>& sendEdges, const std::vector<RankEdge>& candidateEdges,
                            const std::vector<ForEveryone>& sendsForEveryone,
                            const std::vector<ForEveryone>& candidatesForEveryone) {
        auto withKey = [](const std::vector<ForEveryone>& v, uint32_t key) {
            return std::equal_range(v.begin(), v.end(), ForEveryone{key, 0, 0, false}, byKey);
        };
        std::vector<std::pair<uint32_t, uint32_t>> testedSends;  // (key, proc)
        for (const auto& sl : sends_.slices)
            if (sends_.testedByGroup(sl)) testedSends.emplace_back(sl.key, sl.proc);
        std::sort(testedSends.begin(), testedSends.end());
        for (uint32_t s = 0; s < candidates_.slices.size(); ++s) {
            const PairingSide::Slice& sl = candidates_.slices[s];
            if (!candidates_.testedByGroup(sl)) continue;
            const uint32_t rp = rankOf(sl.proc);
            for (auto it =
                     std::lower_bound(sendEdges.begin(), sendEdges.end(), RankEdge{sl.key, 0, rp, 0}, byReceiverRank);
                 it != sendEdges.end() && it->key == sl.key && it->receiverRank == rp; ++it)
                if (it->proc != sl.proc && candidates_.nextFor(s, it->senderRank, sl.begin) != sl.end &&
                    !addPair({sl.proc, it->proc, sl.key}))
                    return false;
            for (auto [w, e] = withKey(sendsForEveryone, sl.key); w != e; ++w)
                if (w->proc != sl.proc && !(w->validOnly && rp == npos) &&
                    candidates_.nextFor(s, w->rank, sl.begin) != sl.end && !addPair({sl.proc, w->proc, sl.key}))
                    return false;
            for (auto it = std::lower_bound(testedSends.begin(), testedSends.end(), std::pair{sl.key, 0u});
                 it != testedSends.end() && it->first == sl.key; ++it)
                if (it->second != sl.proc && !addPair({sl.proc, it->second, sl.key})) return false;
        }
        for (uint32_t s = 0; s < sends_.slices.size(); ++s) {
            const PairingSide::Slice& sl = sends_.slices[s];
            if (!sends_.testedByGroup(sl)) continue;
            const uint32_t rq = rankOf(sl.proc);
            for (auto it = std::lower_bound(candidateEdges.begin(), candidateEdges.end(), RankEdge{sl.key, rq, 0, 0});
                 it != candidateEdges.end() && it->key == sl.key && it->senderRank == rq; ++it)
                if (it->proc != sl.proc && sends_.nextFor(s, it->receiverRank, sl.begin) != sl.end &&
                    !addPair({it->proc, sl.proc, sl.key}))
                    return false;
            for (auto [w, e] = withKey(candidatesForEveryone, sl.key); w != e; ++w)
                if (w->proc != sl.proc && !(w->validOnly && rq == npos) &&
                    sends_.nextFor(s, w->rank, sl.begin) != sl.end && !addPair({w->proc, sl.proc, sl.key}))
                    return false;
        }
        return true;
    }

    // Each pair (P, Q) walks Q's sends for P in call order across its keys; each takes the
    // earliest free candidate of its key. A candidate taken under one key is skipped under the other.
    bool link(std::vector<FoundLink>& found) {
        std::vector<uint32_t> takenBy(maxCalls_, 0);  // per candidate position: the pair that took it
        uint32_t pairId = 0;
        struct KeyCursor {
            uint32_t sendSlice, candidateSlice;
            uint32_t send;           // entry of the next send for P
            uint32_t candidateFrom;  // entry to look for a free candidate from
        };
        std::vector<KeyCursor> cursors;
        std::vector<std::pair<uint32_t, uint32_t>> heap;  // (send position, cursor), smallest first
        auto later = [](const auto& a, const auto& b) { return a.first > b.first; };
        for (size_t t = 0; t < pairs_.size();) {
            const uint32_t p = pairs_[t].receiver, q = pairs_[t].sender;
            const uint32_t rp = rankOf(p), rq = rankOf(q);
            ++pairId;
            cursors.clear();
            heap.clear();
            for (; t < pairs_.size() && pairs_[t].receiver == p && pairs_[t].sender == q; ++t) {
                const uint32_t ss = sends_.slice(q, pairs_[t].key), cs = candidates_.slice(p, pairs_[t].key);
                if (ss == npos || cs == npos) continue;
                const uint32_t first = sends_.nextFor(ss, rp, sends_.slices[ss].begin);
                if (first == sends_.slices[ss].end) continue;
                heap.emplace_back(sends_.entries[first].pos, static_cast<uint32_t>(cursors.size()));
                cursors.push_back({ss, cs, first, candidates_.slices[cs].begin});
            }
            std::make_heap(heap.begin(), heap.end(), later);
            while (!heap.empty()) {
                std::pop_heap(heap.begin(), heap.end(), later);
                const uint32_t cursor = heap.back().second;
                KeyCursor& k = cursors[cursor];
                heap.pop_back();
                const uint32_t end = candidates_.slices[k.candidateSlice].end;
                uint32_t c = candidates_.nextFor(k.candidateSlice, rq, k.candidateFrom);
                while (c != end && takenBy[candidates_.entries[c].pos] == pairId)
                    c = candidates_.nextFor(k.candidateSlice, rq, c + 1);
                if (c == end) continue;  // no candidate left under this key
                takenBy[candidates_.entries[c].pos] = pairId;
                if (found.size() == maxLinks_) return false;
                found.push_back({q, sends_.entries[k.send].pos, p, candidates_.entries[c].pos});
                k.candidateFrom = c + 1;
                k.send = sends_.nextFor(k.sendSlice, rp, k.send + 1);
                if (k.send == sends_.slices[k.sendSlice].end) continue;
                heap.emplace_back(sends_.entries[k.send].pos, cursor);
                std::push_heap(heap.begin(), heap.end(), later);
            }
        }
        return true;
    }

    std::vector<std::unique_ptr<TProcess>>& procs_;
    std::vector<CommRanks> ranks_;
    PairingSide sends_, candidates_;
    size_t maxCalls_ = 0;
    const size_t maxLinks_;
    // Each triple makes a link or loses its candidates to one that does, so more than twice
    // maxLinks_ triples means too many links. (The slices tested group by group against each
    // other give triples that are not checked; that many of them takes crafted communicators.)
    const size_t maxPairs_;
    size_t compactAt_;
    std::vector<KeyedPair> pairs_;
};

}  // namespace

bool pairByKeys(std::vector<std::unique_ptr<TProcess>>& procs, size_t maxLinks) {
    return KeyPairing(procs, maxLinks).run();
}

}  // namespace vsk
