#pragma once
// Fixtures for the link and alignment tests: load writer-made bytes, read links back by rank.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "TTrace.h"
#include "TraceWriter.h"

inline const uint32_t kNode = TraceWriter::ipv4(10, 0, 0, 1);

struct Loaded {
    int result = -99;
    std::string err;
};

inline Loaded load(TTrace& t, const TraceWriter& w) {
    static std::atomic<int> counter{0};
    const std::string path =
        testing::TempDir() + "links_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".vsk";
    EXPECT_TRUE(w.save(path));
    Loaded r;
    testing::internal::CaptureStderr();
    r.result = t.readTrace(path);
    r.err = testing::internal::GetCapturedStderr();
    std::remove(path.c_str());
    return r;
}

// Links of call i of the process of a rank, as (receiver rank, position of the receive).
inline std::vector<std::pair<uint32_t, uint32_t>> linksOf(const TTrace& t, uint32_t rank, uint32_t i) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    const TProcess* p = t.processByRank(rank);
    if (!p || i >= p->calls.size()) return out;
    for (const TLink& l : p->linksOf(p->calls[i])) {
        const TProcess* r = t.processByRank(l.rank);
        uint32_t at = 0xFFFFFFFFu;
        if (r && !r->calls.empty() && l.call >= r->calls.data() && l.call < r->calls.data() + r->calls.size())
            at = static_cast<uint32_t>(l.call - r->calls.data());
        out.emplace_back(l.rank, at);
    }
    return out;
}

inline size_t totalLinks(const TTrace& t) {
    size_t n = 0;
    for (const auto& p : t.processes) n += p->links.size();
    return n;
}

using Links = std::vector<std::pair<uint32_t, uint32_t>>;

// Each process starts with MPI_Init at local time 100..110.
inline TraceWriter& init(TraceWriter& w, uint32_t rank) { return w.header(rank, kNode).call(1, 100, 110); }
