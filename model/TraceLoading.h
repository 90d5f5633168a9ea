#pragma once
// Internal to the model: how readTrace shares its work among threads.
#include <cstdint>

namespace vsk {

struct LoadSettings {
    unsigned threads = 0;                        // 0: one per core
    uint64_t minRangeBytes = uint64_t{1} << 20;  // the file is cut into ranges of at least this size
};

// Settings of later readTrace calls (tests compare one thread against many, on small files).
void setLoadSettings(const LoadSettings& settings);
LoadSettings loadSettings();

}  // namespace vsk
