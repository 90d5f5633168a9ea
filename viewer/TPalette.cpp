#include "TPalette.h"

#include <array>

#include "TraceFormat.h"

namespace {

struct KindColour {
    uint32_t kind;
    int r, g, b;
};

constexpr KindColour kDefaults[] = {
    {1, 255, 255, 255},  {2, 255, 255, 0},    {3, 255, 0, 255},    {4, 255, 0, 0},      {8, 0, 255, 255},
    {9, 0, 255, 0},      {24, 0, 0, 255},     {25, 0, 0, 255},     {6, 255, 255, 127},  {5, 255, 127, 255},
    {11, 255, 127, 127}, {12, 127, 255, 255}, {13, 127, 255, 127}, {14, 127, 127, 255}, {32, 127, 127, 127},
    {33, 127, 127, 127}, {34, 127, 127, 127}, {35, 127, 127, 127}, {36, 127, 127, 127},
};

// Colours of the kinds added after the default table. They are not pairs of the table (its
// legend and the events filter list the default kinds), and every one differs from the defaults.
constexpr KindColour kBlocking[] = {
    {vsk::K_BARRIER, 191, 191, 191},  {vsk::K_ALLREDUCE, 255, 191, 0},       {vsk::K_ALLGATHER, 191, 255, 0},
    {vsk::K_ALLGATHERV, 0, 191, 63},  {vsk::K_ALLTOALL, 0, 191, 255},        {vsk::K_ALLTOALLV, 63, 127, 255},
    {vsk::K_ALLTOALLW, 127, 63, 255}, {vsk::K_REDUCE_SCATTER, 255, 63, 127}, {vsk::K_REDUCE_SCATTER_BLOCK, 191, 63, 63},
    {vsk::K_SCAN, 191, 127, 0},       {vsk::K_EXSCAN, 127, 191, 63},
};
// Both records of an MPI_Sendrecv(_replace) share its colour.
constexpr KindColour kOthers[] = {
    {vsk::K_SENDRECV, 191, 0, 127},         {vsk::K_SENDRECV_SEND, 191, 0, 127},
    {vsk::K_SENDRECV_REPLACE, 127, 0, 191}, {vsk::K_SENDRECV_REPLACE_SEND, 127, 0, 191},
    {vsk::K_MPROBE, 255, 191, 191},         {vsk::K_IMPROBE, 191, 255, 191},
};
// A non-blocking collective is drawn in a darker shade of its blocking form; the completions of
// all of them share one colour, as the two waits of the default table share blue.
constexpr int darker(int c) { return c * 5 / 8; }
constexpr KindColour kNonBlockingWait{0, 63, 63, 191};
constexpr uint32_t kRootedForms[] = {vsk::K_BCAST,    vsk::K_REDUCE, vsk::K_SCATTER,
                                     vsk::K_SCATTERV, vsk::K_GATHER, vsk::K_GATHERV};

constexpr KindColour colourOf(const KindColour* table, size_t n, uint32_t kind, bool& found) {
    for (size_t i = 0; i < n; ++i)
        if (table[i].kind == kind) {
            found = true;
            return table[i];
        }
    found = false;
    return {};
}

// The colour of a kind that the default table does not hold; found false for kinds without one.
constexpr KindColour addedColour(uint32_t kind, bool& found) {
    KindColour c = colourOf(kBlocking, std::size(kBlocking), kind, found);
    if (found) return c;
    c = colourOf(kOthers, std::size(kOthers), kind, found);
    if (found) return c;
    const uint32_t b = vsk::blockingFormOf(kind);
    if (!b) return c;
    if (kind & vsk::KIND_WAIT_BIT) {
        found = true;
        return kNonBlockingWait;
    }
    c = colourOf(kBlocking, std::size(kBlocking), b, found);
    if (!found) c = colourOf(kDefaults, std::size(kDefaults), b, found);
    return {kind, darker(c.r), darker(c.g), darker(c.b)};
}

constexpr bool sameColour(const KindColour& a, const KindColour& b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Every added colour differs from every default colour and from the black background; the added
// kinds differ from each other except where they share on purpose (the two records of one call,
// the completions of the non-blocking collectives).
constexpr bool addedColoursDistinct() {
    std::array<KindColour, 64> added{};
    size_t n = 0;
    for (uint32_t k = 0; k < 0x100; ++k) {
        bool found = false;
        const KindColour c = addedColour(k, found);
        if (!found) continue;
        if (c.r == 0 && c.g == 0 && c.b == 0) return false;
        for (const KindColour& d : kDefaults)
            if (sameColour(c, d) || d.kind == k) return false;
        if (k == vsk::K_SENDRECV_SEND || k == vsk::K_SENDRECV_REPLACE_SEND || vsk::isNonBlockingCollectiveWait(k))
            continue;
        for (size_t i = 0; i < n; ++i)
            if (sameColour(c, added[i])) return false;
        if (n == added.size()) return false;
        added[n++] = {k, c.r, c.g, c.b};
    }
    return n == std::size(kBlocking) + 4 + std::size(kBlocking) + std::size(kRootedForms);
}
static_assert(addedColoursDistinct(), "each added kind needs a colour of its own");

}  // namespace

TPalette::TPalette() {
    for (const auto& e : kDefaults) pairs_.emplace_back(e.kind, qRgb(e.r, e.g, e.b));
}

QRgb TPalette::rgbFor(uint32_t kind) const {
    for (const auto& [k, c] : pairs_)
        if (k == kind) return c;
    bool found = false;
    const KindColour c = addedColour(kind, found);
    return found ? qRgb(c.r, c.g, c.b) : qRgb(255, 255, 255);
}

uint32_t TPalette::indexOf(uint32_t kind) const {
    for (uint32_t i = 0; i < pairs_.size(); ++i)
        if (pairs_[i].first == kind) return i;
    return pairCount();
}
