/*
 * Cuts a file into candidate ranges: each equal part after the first is searched on its own for an
 * offset that reads as a header, and the hits are then gathered in ascending order. count must be
 * at least 1, and step a multiple of 4 to keep the offsets aligned.
 */
#include "RangeFraming.h"

#include <new>

#include "Parallel.h"

namespace vsk {

std::vector<uint64_t> splitAtHeaders(const TraceBytes& bytes, size_t count, unsigned threads, uint64_t step) {
    const uint64_t size = bytes.size();
    std::vector<uint64_t> found(count, 0);
    if (!parallelFor(count - 1, threads, [&](size_t i) {
            const size_t k = i + 1;
            const uint64_t from = (size * k / count + 3) & ~uint64_t{3}, to = size * (k + 1) / count;
            // The part's end stands for no hit, also after a failed read; the gathering loop drops
            // it.
            found[k] = to;
            std::vector<char> scratch;  // once per part: the search usually ends in its first step
            for (uint64_t at = from; at < to; at += step) {
                // The extra SHORT_BYTES let a header that straddles two steps be seen whole.
                const uint64_t length = std::min(to - at, step) + SHORT_BYTES;
                const uint64_t have = std::min(length, size - at);
                const char* p = bytes.view(at, static_cast<size_t>(have), scratch);
                if (!p) return;
                for (uint64_t j = 0; j + SHORT_BYTES <= have && at + j < to; j += 4)
                    if (load32(p + j) == REC_SHORT && load32(p + j + header::KIND) == K_HEADER) {
                        found[k] = at + j;
                        return;
                    }
            }
        }))
        throw std::bad_alloc();
    std::vector<uint64_t> starts{0};
    for (size_t k = 1; k < count; ++k)
        if (found[k] < size * (k + 1) / count && found[k] > starts.back()) starts.push_back(found[k]);
    return starts;
}

}  // namespace vsk
