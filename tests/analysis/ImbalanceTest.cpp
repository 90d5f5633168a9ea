// Load imbalance on a hand-built trace with sections: compute and MPI time per rank and section,
// their spread, the slowest and fastest ranks, and a window that drops a section.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Fixture.h"
#include "Imbalance.h"
#include "TraceFormat.h"

namespace {

constexpr uint32_t kBarrier = 7;

// Aligned times are local - 10 (MPI_Init from 5 to 10 on every rank).
std::unique_ptr<TTrace> sectionTrace() {
    // Rank 0 runs from 5 to 170, which is 165, with 5 + 10 + 10 + 10 = 35 in MPI. Rank 2 stops at
    // 80 and never enters section 2.
    TraceWriter w;
    w.header(0, kNodeA).shortCall(vsk::K_INIT, 5, 10).section(1, 20).call(kBarrier, 60, 70).section(2, 70);
    w.call(kBarrier, 150, 160).shortCall(vsk::K_FINALIZE, 160, 170);
    w.header(1, kNodeA).shortCall(vsk::K_INIT, 5, 10).section(1, 20).call(kBarrier, 40, 70).section(2, 70);
    w.call(kBarrier, 100, 160).shortCall(vsk::K_FINALIZE, 160, 170);
    w.header(2, kNodeA).shortCall(vsk::K_INIT, 5, 10).section(1, 20).call(kBarrier, 65, 70);
    w.shortCall(vsk::K_FINALIZE, 70, 80);
    return loadTrace(w);
}

// What a rank should show in one section; its compute time is run - mpi.
struct Load {
    uint32_t rank;
    int64_t run, mpi;
};

// Ranks are compared by position, so `want` has to list them in the order of the result. The
// expected compute spread comes from spreadOf() itself: this checks which values went into it,
// while the Spread test checks its arithmetic.
void expectSection(const TSectionLoad& s, uint32_t section, const std::vector<Load>& want) {
    EXPECT_EQ(s.section, section);
    ASSERT_EQ(s.ranks.size(), want.size()) << "section " << section;
    std::vector<int64_t> compute;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(s.ranks[i].rank, want[i].rank) << "section " << section;
        EXPECT_EQ(s.ranks[i].run, want[i].run) << "section " << section << " rank " << want[i].rank;
        EXPECT_EQ(s.ranks[i].mpi, want[i].mpi) << "section " << section << " rank " << want[i].rank;
        compute.push_back(want[i].run - want[i].mpi);
    }
    const TLoadSpread c = spreadOf(compute);
    EXPECT_EQ(s.compute.min, c.min);
    EXPECT_EQ(s.compute.max, c.max);
    EXPECT_DOUBLE_EQ(s.compute.mean, c.mean);
}

TEST(Imbalance, SectionsAndWholeRun) {
    const auto trace = sectionTrace();
    TImbalanceRequest q;
    q.extremes = 2;
    const TImbalance l = computeImbalance(*trace, q);
    ASSERT_TRUE(l.complete);
    ASSERT_EQ(l.sections.size(), 3u);
    expectSection(l.sections[0], 0, {{0, 165, 35}, {1, 165, 105}, {2, 75, 20}});
    expectSection(l.sections[1], 1, {{0, 50, 10}, {1, 50, 30}, {2, 60, 15}});
    // Section 2 lists two ranks only, as rank 2 has no time in it.
    expectSection(l.sections[2], 2, {{0, 100, 20}, {1, 100, 70}});
    // Whole run: compute 130, 60 and 55.
    const TSectionLoad& whole = l.sections[0];
    // The mean is 81.67, so the imbalance is 48.33 / 130, about 0.37.
    const double mean = (130.0 + 60 + 55) / 3;
    EXPECT_NEAR(whole.compute.imbalance, (130 - mean) / 130, 1e-12);
    // The deviation divides by the number of ranks, 3, not by one less.
    const double sd =
        std::sqrt(((130 - mean) * (130 - mean) + (60 - mean) * (60 - mean) + (55 - mean) * (55 - mean)) / 3);
    EXPECT_NEAR(whole.compute.variation, sd / mean, 1e-12);
    // Two from each end of three ranks: rank 1, the middle one, is in both lists.
    ASSERT_EQ(whole.slowest.size(), 2u);
    EXPECT_EQ(whole.slowest[0].rank, 0u);
    EXPECT_EQ(whole.slowest[1].rank, 1u);
    ASSERT_EQ(whole.fastest.size(), 2u);
    EXPECT_EQ(whole.fastest[0].rank, 2u);
    EXPECT_EQ(whole.fastest[1].rank, 1u);
    EXPECT_EQ(whole.mpi.max, 105);
}

TEST(Imbalance, WindowClipsAndDropsWhatLiesOutside) {
    const auto trace = sectionTrace();
    TImbalanceRequest q;
    // Of the aligned run up to 160 the window keeps 60. Rank 1's last barrier, 90 to 150, counts
    // from 100 on, so its MPI time is 50 + 10 = 60 and no compute time is left.
    q.window = TTimeWindow{100, 200};
    const TImbalance l = computeImbalance(*trace, q);
    ASSERT_TRUE(l.complete);
    // Section 1 ends at 70 on every rank, rank 2's run at 70: neither is in the window.
    ASSERT_EQ(l.sections.size(), 2u);
    expectSection(l.sections[0], 0, {{0, 60, 20}, {1, 60, 60}});
    expectSection(l.sections[1], 2, {{0, 60, 20}, {1, 60, 60}});
}

// Covers the inputs where a division could fail: no values, a largest value of 0 and a mean of 0.
// For {-4, 4} the imbalance is (4 - 0) / 4 = 1, while the variation is 0 because the mean is.
TEST(Imbalance, Spread) {
    const struct {
        std::vector<int64_t> values;
        int64_t min, max;
        double mean, imbalance, variation;
    } cases[] = {
        {{}, 0, 0, 0, 0, 0},       {{5}, 5, 5, 5, 0, 0},
        {{0, 0}, 0, 0, 0, 0, 0},   {{2, 4, 6}, 2, 6, 4, 2.0 / 6, std::sqrt(8.0 / 3) / 4},
        {{-4, 4}, -4, 4, 0, 1, 0},
    };
    for (const auto& c : cases) {
        const TLoadSpread s = spreadOf(c.values);
        EXPECT_EQ(s.min, c.min);
        EXPECT_EQ(s.max, c.max);
        EXPECT_DOUBLE_EQ(s.mean, c.mean);
        EXPECT_DOUBLE_EQ(s.imbalance, c.imbalance);
        EXPECT_DOUBLE_EQ(s.variation, c.variation);
    }
}

}  // namespace
