/*
 * Serves blocks front to back from one anonymous mapping. create reserves and aligns the range,
 * take only moves used_ forward, and the destructor unmaps everything at once. take updates used_
 * without a lock, so callers must not overlap.
 */
#include "TCallArena.h"

#include <sys/mman.h>

#include <cstdint>

namespace {
constexpr std::size_t kHuge = std::size_t{2} << 20;
}

std::shared_ptr<TCallArena> TCallArena::create(std::size_t bytes, bool hugePages) {
    if (bytes == 0 || bytes > SIZE_MAX - 2 * kHuge) return nullptr;
    // Rounds up to whole 2 MiB units: a request of 3 MiB gives 4 MiB here and a mapping of 6 MiB.
    const std::size_t rounded = (bytes + kHuge - 1) & ~(kHuge - 1);
    const std::size_t mapBytes = rounded + kHuge;  // room to align the start to a huge page
    void* m = mmap(nullptr, mapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    char* map = static_cast<char*>(m);
    char* begin = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(map) + kHuge - 1) & ~(kHuge - 1));
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
    madvise(begin, rounded, hugePages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
    (void)hugePages;
#endif
    return std::make_shared<TCallArena>(Key{}, map, mapBytes, begin, rounded);
}

TCallArena::TCallArena(Key, char* map, std::size_t mapBytes, char* begin, std::size_t bytes)
    : map_(map), mapBytes_(mapBytes), begin_(begin), bytes_(bytes) {}

TCallArena::~TCallArena() { munmap(map_, mapBytes_); }

void* TCallArena::take(std::size_t bytes) {
    const std::size_t size = (bytes + 63) & ~std::size_t{63};
    // The first test catches rounding that wrapped past SIZE_MAX; comparing with the remaining
    // space avoids an overflowing sum.
    if (size < bytes || size > bytes_ - used_) return nullptr;
    void* p = begin_ + used_;
    used_ += size;
    return p;
}

bool TCallArena::owns(const void* p) const {
    auto* c = static_cast<const char*>(p);
    return c >= begin_ && c < begin_ + bytes_;
}
