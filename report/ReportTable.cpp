/*
 * Renders table blocks on several threads while the calling thread writes them in block order, and
 * holds the output buffering and number formatting shared by writers. Table::blocks starts the
 * table first, because rendering reads what beginTable set up. It then trades two sets of string
 * buffers with its workers through one barrier. Small jobs, or a system that starts no thread, go
 * row by row through an unbuffered RowOut.
 */
#include "ReportTable.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <charconv>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>

#include "LineWriter.h"

namespace vsk::out {

Cell fraction(double part, double whole) {
    // A whole of -0.0 also compares equal to 0.0 and gives null; 50 of 200 gives 0.25.
    if (whole == 0.0) return Cell();
    return Cell(part / whole);
}

void ChunkedOutput::append(std::string_view bytes) {
    if (bytes.size() < kChunk / 4) {
        buf_.append(bytes);
        maybeFlush();
        return;
    }
    // What is already buffered must go out first, or this piece would overtake earlier bytes.
    flush();
    LineWriter::put(f_, bytes);
}

void ChunkedOutput::flush() {
    if (buf_.empty()) return;
    LineWriter::put(f_, buf_);
    buf_.clear();
}

namespace {

unsigned renderThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this thread may run on, which can be fewer than the machine has.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void Table::blocks(size_t count, const std::function<void(size_t, RowOut&)>& block) {
    begin();
    const unsigned threads = std::min(renderThreads(), 16u);
    if (threads < 3 || count < 64) {
        RowOut out(w_, nullptr);
        for (size_t b = 0; b < count; ++b) block(b, out);
        return;
    }
    // Workers render a batch of blocks per round into one of two sets of buffers while this
    // thread writes the batch of the round before from the other set.
    const size_t workers = threads - 1;
    // With 8 threads, 7 workers share batches of 28; 100 blocks then take 4 rounds, the last
    // holding 16.
    const size_t batch = workers * 4;
    const size_t rounds = (count + batch - 1) / batch;
    std::vector<std::string> bufs(2 * batch);
    std::atomic<bool> outOfMemory{false};
    size_t active = 0;  // workers that started; set before the first barrier, read after it
    std::barrier sync(static_cast<std::ptrdiff_t>(workers + 1));
    const auto renderRound = [&](size_t round, size_t worker) {
        const size_t first = round * batch, n = std::min(batch, count - first);
        std::string* out = &bufs[(round % 2) * batch];
        // Worker w takes blocks w, w + active, and so on, so no two workers touch the same string.
        for (size_t k = worker; k < n; k += active) {
            out[k].clear();
            RowOut rows(w_, &out[k]);
            try {
                block(first + k, rows);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
            }
        }
    };
    const auto work = [&](size_t worker) {
        sync.arrive_and_wait();
        for (size_t round = 0; round < rounds; ++round) {
            renderRound(round, worker);
            sync.arrive_and_wait();
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 0; t < workers; ++t) {
        try {
            pool.emplace_back(work, t);
        } catch (const std::system_error&) {
            break;
        }
    }
    active = pool.size();
    // Without these drops the barrier would wait forever for threads that never started.
    for (size_t t = active; t < workers; ++t) sync.arrive_and_drop();  // the threads that did not start
    if (active == 0) {
        RowOut out(w_, nullptr);
        for (size_t b = 0; b < count; ++b) block(b, out);
        return;
    }
    sync.arrive_and_wait();
    for (size_t round = 0; round < rounds; ++round) {
        // Round r + 2 reuses the buffers of round r, but cannot start until this thread, done
        // writing r, arrives for r + 1.
        sync.arrive_and_wait();     // this round is rendered; the workers go on with the next
        if (outOfMemory) continue;  // the workers still meet at every barrier
        const size_t first = round * batch, n = std::min(batch, count - first);
        try {
            for (size_t k = 0; k < n; ++k) w_.rendered(bufs[(round % 2) * batch + k]);
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
    }
    for (std::thread& t : pool) t.join();
    if (outOfMemory) throw std::bad_alloc();
}

void appendInt(std::string& s, int64_t v) {
    // The longest 64-bit value takes 20 characters, so to_chars cannot run out of room.
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    s.append(b, r.ptr);
}

void appendUInt(std::string& s, uint64_t v) {
    char b[24];
    auto r = std::to_chars(b, b + sizeof b, v);
    s.append(b, r.ptr);
}

void appendReal(std::string& s, double v, std::string_view nonFinite) {
    if (!std::isfinite(v)) {
        s.append(nonFinite);
        return;
    }
    char b[32];
    auto r = std::to_chars(b, b + sizeof b, v);
    s.append(b, r.ptr);
}

}  // namespace vsk::out
