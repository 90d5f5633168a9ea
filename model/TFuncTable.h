#pragma once
// Names of the MPI call kinds.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class TFuncTable {
public:
    TFuncTable();
    // Name of the kind, compared as a whole value; "Unknown" when not listed.
    std::string nameOf(uint32_t kind) const;
    const std::vector<std::pair<uint32_t, std::string>>& entries() const { return entries_; }

private:
    std::vector<std::pair<uint32_t, std::string>> entries_;
};
