#pragma once
// Arithmetic on times, durations and node shifts. The model's sums are defined modulo 2^64
// (two's complement wrap-around): the reports print the wrapped figures, and the clock alignment
// adds its corrections the same way, so any input gives the same, reproducible result without
// undefined behaviour. Screen coordinates are clamped where they are made, not here.
#include <cstdint>

namespace vsk {

constexpr int64_t wrapAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t wrapSub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace vsk
