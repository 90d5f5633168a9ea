/*
 * Counts the cores that the calling thread's affinity mask allows, falling back to the hardware
 * count, then to 1.
 */
#include "Parallel.h"

#include <sched.h>

namespace vsk {

unsigned availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const unsigned h = std::thread::hardware_concurrency();
    return h ? h : 1;
}

}  // namespace vsk
