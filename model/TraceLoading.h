#pragma once
// Internal to the model: how readTrace shares its work among threads.
#include <cstdint>
#include <functional>

namespace vsk {

struct LoadSettings {
    unsigned threads = 0;                        // 0: one per core
    uint64_t minRangeBytes = uint64_t{1} << 20;  // the file is cut into ranges of at least this size
};

// Settings of later readTrace calls (tests compare one thread against many, on small files).
void setLoadSettings(const LoadSettings& settings);
LoadSettings loadSettings();

// Progress of a read: readTrace calls it now and then (from any of its threads, one call at a
// time) with the bytes framed so far and the file's size, each of the two passes over the file
// counting for half; after the passes it is called with done equal to total while the records
// are settled, linked and aligned. Returning false cancels the read: readTrace then returns 0,
// prints nothing and leaves the trace empty. The calls come often enough (every half megabyte
// framed, every process settled) that a cancel takes effect within a few milliseconds, except
// during the link pairing and the clock alignment, which run to their end.
using LoadProgress = std::function<bool(uint64_t done, uint64_t total)>;
// The hook of the readTrace calls that the calling thread makes from now on; empty for none.
void setLoadProgress(LoadProgress progress);

}  // namespace vsk
