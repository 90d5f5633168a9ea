#pragma once
// Internal to the model: running a loop body on several threads, and giving back freed memory.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <thread>
#include <vector>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vsk {

// Hands the heap's free pages back to the system: the passes free large scratch structures
// that the heap would otherwise keep counted in the process's memory.
inline void releaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Cores this process may run on (at least 1).
unsigned availableCores();

// Runs fn(i) for i in [0, count) on up to `threads` threads, the calling one among them; each
// thread takes the next i when it is done with one. False when a call ran out of memory (the
// others stop early then).
template <class Fn>
bool parallelFor(size_t count, unsigned threads, Fn fn) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
            try {
                fn(i);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
    };
    const size_t workers = std::min<size_t>(std::max(1u, threads), count);
    std::vector<std::thread> pool;
    try {
        for (size_t k = 1; k < workers; ++k) pool.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads than asked for: the ones that started and this one share the work.
    }
    work();
    for (std::thread& t : pool) t.join();
    return !failed;
}

}  // namespace vsk
