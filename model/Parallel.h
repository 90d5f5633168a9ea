#pragma once
// Internal to the model: running a loop body on several threads, and giving back freed memory.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <new>
#include <thread>
#include <type_traits>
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

// Workers parallelFor uses for `count` items on up to `threads` threads.
inline size_t workersFor(size_t count, unsigned threads) {
    return std::max<size_t>(1, std::min<size_t>(std::max(1u, threads), count));
}

// Runs fn(i) or fn(i, worker) for i in [0, count) on up to `threads` threads, the calling one among
// them; each thread takes the next i when it is done with one. worker < workersFor(count, threads)
// numbers the thread, so that callers hand each its own buffers, made beforehand by the calling
// thread (worker threads keep no thread-local objects). False when a call ran out of memory (the
// others stop early then).
template <class Fn>
bool parallelFor(size_t count, unsigned threads, Fn fn) {
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&](size_t worker) {
        for (size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
            try {
                if constexpr (std::is_invocable_v<Fn&, size_t, size_t>)
                    fn(i, worker);
                else
                    fn(i);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
        }
    };
    const size_t workers = workersFor(count, threads);
    std::vector<std::thread> pool;
    try {
        pool.reserve(workers);
        for (size_t k = 1; k < workers; ++k) pool.emplace_back(work, k);
    } catch (const std::exception&) {
        // Fewer threads than asked for: the ones that started and this one share the work.
    }
    work(0);
    for (std::thread& t : pool) t.join();
    return !failed;
}

}  // namespace vsk
