#pragma once
// The figures of one process, accumulated call by call in the process's order: times, calls per
// kind, messages to and from every rank (for the whole run and for one section), its first and
// last call and its communicators. Fed from the file's records by the streaming pass and from
// the record store by the whole-trace passes, so both give the same figures.
#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "MessageRule.h"
#include "Statistics.h"
#include "TComm.h"

namespace vsk {

// The fields of one call that the figures read.
struct CallFields {
    uint32_t location = 0;
    uint32_t kind = 0;
    int64_t start = 0;
    int64_t end = 0;
    uint32_t flags = 0;
    int32_t peer = 0;
    uint32_t comm = 0;
    uint32_t size = 0;
};

struct FigureRequest {
    bool times = false;
    bool functions = false;
    uint32_t functionSection = 0;
    bool counts = false;         // messages of the whole run
    uint32_t countSection = 0;   // and, when not 0, of this section too
    bool sizes = false;          // data volumes instead of counts
};

// Messages of one process in one section, kept sparse until the number of ranks is known.
class MessageTally {
public:
    void add(const MessageEffect& e, bool everyone, uint32_t commIndex, int32_t worldPeer, uint32_t amount);
    // The row for ranks 0 .. n - 1; comms: the process's communicator list that commIndex named.
    TMessageRow finish(uint32_t n, const std::vector<TComm>& comms) const;

private:
    struct Cell {
        int32_t peer;
        uint32_t sent, received;
    };
    Cell& cell(int32_t peer);
    uint32_t allSent_ = 0, allReceived_ = 0;
    std::vector<Cell> cells_;                           // in order of first use
    std::unordered_map<int32_t, uint32_t> cellIndex_;   // peer -> index, once cells_ is long
    std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> commSums_;  // comm index -> sums
    uint32_t lastCell_ = 0;
};

class RankFigures {
public:
    explicit RankFigures(const FigureRequest& request) : request_(request) {}

    // One call at `position` (section markers included). comm: the communicator in force for a
    // counted call (index into the process's list, CommResolver::npos when none), looked up by
    // the caller only when countsAsMessage(flags).
    void add(const CallFields& f, uint32_t position, const TComm* comm, uint32_t commIndex);

    uint64_t calls = 0;
    CallFields first, last;
    TRankTimes times;                // present, duration filled by finish
    std::vector<std::pair<uint32_t, uint32_t>> functions;  // (kind, count) in order of first use
    MessageTally whole, section;     // messages of the whole run / of countSection

    // Sets the duration and the presence of the timing row.
    void finishTimes();

private:
    uint32_t& kindSlot(uint32_t kind);
    const FigureRequest& request_;
    uint32_t current_ = 0;  // section of the calls being read
    std::array<uint32_t, 64> nearKinds_{};           // kind -> index + 1 into functions
    std::unordered_map<uint32_t, uint32_t> farKinds_;
};

}  // namespace vsk
