#include "ReportTable.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>

#include "LineWriter.h"

namespace vsk::out {

Cell fraction(double part, double whole) {
    if (whole == 0.0) return Cell();
    return Cell(part / whole);
}

void ChunkedOutput::append(std::string_view bytes) {
    if (bytes.size() < kChunk / 4) {
        buf_.append(bytes);
        maybeFlush();
        return;
    }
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
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

void Table::blocks(size_t count, const std::function<void(size_t, RowOut&)>& block) {
    begin();
    const unsigned threads = std::min(renderThreads(), 16u);
    if (threads < 2 || count < 64) {
        RowOut out(w_, nullptr);
        for (size_t b = 0; b < count; ++b) block(b, out);
        return;
    }
    // A batch of blocks per round, each thread rendering every threads-th block of it.
    const size_t batch = std::min<size_t>(count, static_cast<size_t>(threads) * 4);
    std::vector<std::string> bufs(batch);
    for (size_t first = 0; first < count; first += batch) {
        const size_t n = std::min(batch, count - first);
        std::atomic<bool> outOfMemory{false};
        const auto work = [&](size_t t) {
            try {
                for (size_t k = t; k < n; k += threads) {
                    bufs[k].clear();
                    RowOut out(w_, &bufs[k]);
                    block(first + k, out);
                }
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
            }
        };
        const size_t workers = std::min<size_t>(threads, n);
        std::vector<std::thread> pool;
        size_t started = 1;
        for (; started < workers; ++started) {
            try {
                pool.emplace_back(work, started);
            } catch (const std::system_error&) {
                break;  // the threads that did not start have their share done here
            }
        }
        work(0);
        for (size_t t = started; t < workers; ++t) work(t);
        for (std::thread& th : pool) th.join();
        if (outOfMemory) throw std::bad_alloc();
        for (size_t k = 0; k < n; ++k) w_.rendered(bufs[k]);
    }
}

void appendInt(std::string& s, int64_t v) {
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
