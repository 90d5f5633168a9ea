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
    bool any() const {
        return !kind && !rankLo && !rankHi && !section && location.empty() && minDuration <= 0 && !peer && !tag;
    }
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

// Every call that meets the criteria, in time order. Section markers are not calls and never
// match. Empty when memory ran out. threads = 0: every core.
std::vector<TCallMatch> findCalls(const TTrace& trace, const TCallCriteria& criteria, unsigned threads = 0);

inline constexpr size_t NO_MATCH = static_cast<size_t>(-1);

// The match after `from` in time order (forward) or before it, wrapping round at the ends;
// NO_MATCH when there are none. `from` need not be a match itself: a time alone is
// {t, .., rank 0, process 0, position 0} for "at or after t" minus one microsecond.
size_t nextMatch(const std::vector<TCallMatch>& matches, const TCallMatch& from, bool forward);
