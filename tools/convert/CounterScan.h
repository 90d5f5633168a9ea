#pragma once
// Where each counter record stands among the calls of its process: the loaded trace keeps the
// counters sorted by rank and location, without their place in the file.
#include <cstdint>
#include <string>
#include <vector>

class Progress;

struct PlacedCounter {
    uint32_t rank = 0;      // 0xFFFFFFFF before the first process header
    uint32_t position = 0;  // calls of the process before the counter
    uint32_t count = 0;
    uint32_t location = 0;
};

// The counter records of a trace file in file order, and the ranks in the order of their first
// process headers; false when the file cannot be read.
bool scanCounters(const std::string& name, std::vector<PlacedCounter>& out, std::vector<uint32_t>& headerOrder,
                  Progress* progress);
