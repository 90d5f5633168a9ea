#pragma once
// Finding calls by what they are and where they ran: kind, rank range, section, source location
// text, minimum duration, peer and tag. Matches come in time order on the aligned time line
// (start plus the node's shift), ties by rank and position, so that "next" and "previous" walk
// the run from left to right and back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TTrace;
class TProcess;
struct TFunc;

struct TCallCriteria {
    std::optional<uint32_t> kind;  // kind code, compared without the unfinished bit
    std::optional<uint32_t> rankLo, rankHi;  // both included; an open end when unset
    std::optional<uint32_t> section;         // the section the call lies in (0: before any marker)
    std::string location;                    // text that "file:line" of the call contains
    int64_t minDuration = 0;                 // end - start at least this
    // Message calls only (those that send or receive): the peer as a world rank, the tag.
    std::optional<int32_t> peer, tag;
};

struct TCallMatch {
    int64_t start = 0;  // aligned
    int64_t end = 0;
    uint32_t rank = 0;
    uint32_t process = 0;  // index in the trace's process order at the time of the search
    uint32_t position = 0;
    const TProcess* proc = nullptr;
    bool operator==(const TCallMatch&) const = default;
};

// Time order of the matches: start, then rank, then position.
inline bool matchBefore(const TCallMatch& a, const TCallMatch& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.process != b.process) return a.process < b.process;
    return a.position < b.position;
}

// A call that sends or receives a message, also when it did not complete (its kind then carries
// the unfinished bit and the loader gave it no flags): it has a peer, a tag and a size.
bool isMessageCall(const TFunc& f);

// "file:line" of a location (file number << 16 | line), as the details and the search show it.
std::string locationText(const TTrace& trace, uint32_t location);

// The section in force at a call: the number of the last section marker before it, 0 when none.
uint32_t sectionAt(const TProcess& proc, uint32_t position);

// The matches of one process: positions in time order (start, then position).
struct TProcessMatches {
    const TProcess* proc = nullptr;
    uint32_t process = 0;  // index in the trace's process order at the time of the search
    uint32_t rank = 0;
    int64_t shift = 0;  // the node's, as at the time of the search
    std::vector<uint32_t> positions;
    int64_t startOf(uint32_t position) const;  // aligned
    TCallMatch at(size_t k) const;
};

// Every call that meets the criteria, kept by process (four bytes a match).
struct TMatchSet {
    bool complete = true;  // false when memory ran out; then there are no matches
    std::vector<TProcessMatches> byProcess;  // processes with matches, in process order
    size_t count = 0;
    bool empty() const { return count == 0; }
    // All matches in time order (for lists and tests; the set itself is what the viewer keeps);
    // empty when memory runs out.
    std::vector<TCallMatch> inOrder() const;
    // The match after `from` in time order (forward) or before it, wrapping round at the ends;
    // none when there are no matches. `from` need not be a match itself. `index`, when given,
    // receives the match's 0-based number in time order.
    std::optional<TCallMatch> next(const TCallMatch& from, bool forward, size_t* index = nullptr) const;
    // The number of matches before `m` in time order.
    size_t countBefore(const TCallMatch& m) const;
};

// Searches every process (on up to `threads` threads, 0: every core). Section markers are not
// calls and never match.
TMatchSet findCalls(const TTrace& trace, const TCallCriteria& criteria, unsigned threads = 0);

// The processes whose calls start in time order (each start at least the one before), by which a
// search may start at a time instead of at the first call. One pass over every process.
class TCallOrder {
public:
    TCallOrder() = default;
    explicit TCallOrder(const TTrace& trace, unsigned threads = 0);
    bool inOrder(const TProcess* proc) const;

private:
    std::vector<const TProcess*> ordered_;  // sorted by address
};

// What findCalls(trace, criteria).next(from, forward) gives, without finding every match: each
// process is searched from `from` on (or back) to its first match, and in full only when its
// calls are not in time order. None when nothing matches, or when memory ran out (then
// `complete`, when given, is set false).
std::optional<TCallMatch> findNextCall(const TTrace& trace, const TCallCriteria& criteria, const TCallOrder& order,
                                       const TCallMatch& from, bool forward, unsigned threads = 0,
                                       bool* complete = nullptr);
