#pragma once
// Display filter of one open trace: which nodes and ranks are shown, which call kinds the event
// diagram draws, and whether message links are drawn.
#include <cstdint>
#include <vector>

class TViewFilter {
public:
    // Every node, rank and call kind shown; links off.
    TViewFilter(uint32_t nodeCount, uint32_t processCount);
    // Rank entry i stands for ranks[i] (ascending), for traces whose ranks are not 0 .. n - 1.
    TViewFilter(uint32_t nodeCount, std::vector<uint32_t> ranks);
    // The rank entries of a trace: 0 .. processCount - 1 while every rank is below the process
    // count, otherwise the distinct ranks of its processes, ascending.
    static std::vector<uint32_t> rankEntries(const class TTrace& trace);
    // Rank of entry i.
    uint32_t rankAt(uint32_t i) const { return ranks_.empty() ? i : ranks_[i]; }

    // Write the count and copy all flags into out (room for at least that many ints). True.
    bool getNodeFlags(uint32_t& count, int* out) const;
    bool getRankFlags(uint32_t& count, int* out) const;
    // Copy count flags (clamped to the array's length) from in.
    void setNodeFlags(uint32_t count, const int* in);
    void setRankFlags(uint32_t count, const int* in);
    // The flag; 0 when the index is out of range.
    int nodeShown(int64_t nodeIndex) const;
    int rankShown(int64_t rank) const;

    // Call kind filter: entry i < TPalette().pairCount() stands for the default palette's kindAt(i),
    // the last entry for every other kind.
    static uint32_t eventCount();
    // Entry of a kind (bit 0x800 ignored).
    static uint32_t eventIndex(uint32_t kind);
    bool getEventFlags(uint32_t& count, int* out) const;
    void setEventFlags(uint32_t count, const int* in);
    // Whether records of this kind (bit 0x800 ignored) are drawn and can be clicked.
    bool kindShown(uint32_t kind) const;
    // True while every entry is shown.
    bool allKindsShown() const;

    uint32_t nodeCount() const { return static_cast<uint32_t>(nodeFlags_.size()); }
    uint32_t processCount() const { return static_cast<uint32_t>(rankFlags_.size()); }

    int showLinks = 0;

private:
    std::vector<int> nodeFlags_;
    std::vector<int> rankFlags_;
    std::vector<uint32_t> ranks_;  // rank of each entry; empty: entry i is rank i
    std::vector<int> eventFlags_;
};
