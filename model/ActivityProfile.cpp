/*
 * Maps each call's span to fractional column coordinates and adds up how much of every column the
 * calls cover. Partly covered columns go straight into one array; a run of whole columns is marked
 * only at its two ends in another, so a call costs the same however many columns it spans. A
 * closing running sum joins the two and scales by the process count.
 */
#include "ActivityProfile.h"

#include <algorithm>
#include <cmath>

#include "TFunc.h"
#include "TTrace.h"

namespace {
constexpr uint32_t KIND_CROSS = 65;
}

ActivityProfile activityProfile(const TTrace& trace, int64_t from, int64_t to, uint32_t columns) {
    ActivityProfile out;
    out.from = from;
    out.to = to;
    if (columns == 0 || to <= from || trace.isEmpty()) return out;
    // Converting before subtracting keeps a very wide range from overflowing int64_t.
    const double span = static_cast<double>(to) - static_cast<double>(from);
    const double perTime = columns / span;  // columns per microsecond
    const double last = columns;
    // busy: the fractions of the first and the last column a call covers; full: calls covering a
    // run of whole columns, as differences (+1 at the first, -1 after the last).
    std::vector<double> busy(columns, 0.0);
    std::vector<int64_t> full(static_cast<size_t>(columns) + 1, 0);

    std::vector<int64_t> shiftOfNode(trace.nodes.size());
    for (size_t k = 0; k < shiftOfNode.size(); ++k) shiftOfNode[k] = trace.nodeShift(static_cast<uint32_t>(k));
    const double fromD = static_cast<double>(from);
    for (const auto& proc : trace.processes) {
        const double shift = proc->nodeIndex < shiftOfNode.size() ? static_cast<double>(shiftOfNode[proc->nodeIndex])
                                                                  : 0.0;
        const double base = shift - fromD;
        for (const TFunc& c : proc->calls) {
            if (c.kind == KIND_SECTION || c.kind == KIND_CROSS) continue;
            // Column coordinates of the call's span, cut to the range.
            double a = (static_cast<double>(c.start) + base) * perTime;
            double b = (static_cast<double>(c.end) + base) * perTime;
            a = std::max(a, 0.0);
            b = std::min(b, last);
            // Drops zero-length calls and those outside the range; past here a < b <= columns, so
            // ca is a valid index.
            if (!(b > a)) continue;
            const uint32_t ca = static_cast<uint32_t>(a);
            uint32_t cb = static_cast<uint32_t>(b);
            // A call reaching the range's end has b == columns; cb steps back one and b - cb then
            // counts that column as 1.
            if (cb >= columns) cb = columns - 1;
            if (ca >= cb) {
                busy[ca] += b - a;
                continue;
            }
            // With a = 1.25 and b = 4.5, column 1 gets 0.75, column 4 gets 0.5, and the marks at 2
            // and 4 make columns 2 and 3 whole. For neighbouring columns the marks cancel.
            busy[ca] += (ca + 1) - a;
            busy[cb] += b - cb;
            ++full[ca + 1];
            --full[cb];
        }
    }
    out.share.resize(columns);
    const double procs = static_cast<double>(trace.processCount());
    int64_t running = 0;
    for (uint32_t c = 0; c < columns; ++c) {
        running += full[c];
        const double v = (busy[c] + static_cast<double>(running)) / procs;
        out.share[c] = static_cast<float>(std::clamp(v, 0.0, 1.0));
    }
    return out;
}

ActivityProfile activityProfile(const TTrace& trace, uint32_t columns) {
    if (trace.isEmpty()) return ActivityProfile{};
    return activityProfile(trace, trace.startTime(), trace.endTime(), columns);
}
