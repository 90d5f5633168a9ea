#pragma once
// Internal to the model: processes by rank, for the link pairing and the clock alignment.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "TProcess.h"

namespace vsk {

// Positions of the processes of each distinct rank, in list order. Ranks are usually dense
// (0 .. n-1), so the rank -> id step is a flat table when that stays small, a binary search otherwise.
class RankDirectory {
public:
    static constexpr uint32_t npos = 0xFFFFFFFFu;

    explicit RankDirectory(const std::vector<std::unique_ptr<TProcess>>& procs) {
        const size_t n = procs.size();
        ranks_.reserve(n);
        for (const auto& p : procs) ranks_.push_back(p->rank);
        std::sort(ranks_.begin(), ranks_.end());
        ranks_.erase(std::unique(ranks_.begin(), ranks_.end()), ranks_.end());
        if (!ranks_.empty() && ranks_.back() < 4 * n + 4096) {
            flat_.assign(static_cast<size_t>(ranks_.back()) + 1, npos);
            for (size_t i = 0; i < ranks_.size(); ++i) flat_[ranks_[i]] = static_cast<uint32_t>(i);
        }
        idOfPos_.resize(n);
        first_.assign(ranks_.size() + 1, 0);
        for (size_t i = 0; i < n; ++i) {
            idOfPos_[i] = lookup(procs[i]->rank);
            ++first_[idOfPos_[i] + 1];
        }
        for (size_t i = 0; i < ranks_.size(); ++i) first_[i + 1] += first_[i];
        positions_.resize(n);
        std::vector<uint32_t> fill(first_.begin(), first_.end() - 1);
        for (size_t i = 0; i < n; ++i) positions_[fill[idOfPos_[i]]++] = static_cast<uint32_t>(i);
    }

    uint32_t distinct() const { return static_cast<uint32_t>(ranks_.size()); }
    // Dense number of a rank, or npos when no process has it.
    uint32_t idOf(uint32_t rank) const { return lookup(rank); }
    uint32_t idOfPosition(uint32_t pos) const { return idOfPos_[pos]; }
    uint32_t rankOfId(uint32_t id) const { return ranks_[id]; }
    std::span<const uint32_t> positionsOfId(uint32_t id) const {
        return {positions_.data() + first_[id], positions_.data() + first_[id + 1]};
    }
    std::span<const uint32_t> positionsOf(uint32_t rank) const {
        const uint32_t id = lookup(rank);
        if (id == npos) return {};
        return positionsOfId(id);
    }

private:
    uint32_t lookup(uint32_t rank) const {
        if (!flat_.empty()) return rank < flat_.size() ? flat_[rank] : npos;
        auto it = std::lower_bound(ranks_.begin(), ranks_.end(), rank);
        return it != ranks_.end() && *it == rank ? static_cast<uint32_t>(it - ranks_.begin()) : npos;
    }

    std::vector<uint32_t> ranks_;      // distinct ranks, ascending; index = id
    std::vector<uint32_t> flat_;       // rank -> id when ranks are small
    std::vector<uint32_t> idOfPos_;    // position -> id
    std::vector<uint32_t> first_;      // id -> first entry in positions_
    std::vector<uint32_t> positions_;  // positions grouped by id, each group in list order
};

}  // namespace vsk
