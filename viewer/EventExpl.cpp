#include "EventExpl.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "LaneWalk.h"
#include "TTrace.h"
#include "TViewFilter.h"
#include "TimeScale.h"

namespace {

constexpr uint32_t CROSS_KIND = 65;
constexpr int64_t TMAX = std::numeric_limits<int64_t>::max();
constexpr int64_t TMIN = std::numeric_limits<int64_t>::min();

// Times plus node shifts saturate instead of wrapping, so order is kept for any input.
inline int64_t addSat(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? TMAX : TMIN;
    return r;
}

// Bit of a kind in the masks of the search trees: its entry of the events filter (capped), and
// bit 31 for the crosses, which draw no bar.
inline uint32_t kindBit(uint32_t kind) { return 1u << std::min<uint32_t>(TViewFilter::eventIndex(kind), 30); }
constexpr uint32_t CROSS_BIT = 1u << 31;

}  // namespace

// Per-process search structures of one trace, built on first use. They only read the model.
//  - runMax: running maximum of the end times, for the binary search of a lane's first and last record;
//  - bars: a tree over blocks of records with the time bounds and kinds below each node, which finds
//    the last bar over each pixel column without visiting every record of a crowded window;
//  - links: per receiving rank, the links in record order with a tree of the same kind.
class DiagramIndex {
public:
    static constexpr uint32_t BLOCK = 16;

    struct Node {
        int64_t minLo = TMAX, maxHi = TMIN, minE = TMAX, maxE = TMIN;
        uint32_t mask = 0;
    };
    struct LinkNode {
        int64_t minS = TMAX, maxS = TMIN, minTe = TMAX, maxTe = TMIN, minE = TMAX, maxE = TMIN;
        uint32_t mask = 0;
    };
    // A link in the order of the sending records; its start and receive end are packed apart
    // (LinkGroup::starts, tes) so that the searches over them stay in cache.
    struct LinkEntry {
        uint32_t index;  // sending record
        uint32_t kind;   // its kind
        int64_t end;     // its end
    };
    struct LinkGroup {
        uint32_t rank = 0;
        std::vector<LinkEntry> entries;
        std::vector<int64_t> starts, tes;  // the entries' start and receive end, packed for searching
        std::vector<LinkNode> tree;
        uint32_t leaves = 0;
        // Starts and receive ends never decrease and no call ends before it starts: the links
        // of one pixel column, and within it of one end column, are then runs of entries.
        bool monotone = true;
    };
    struct Proc {
        const TFunc* data = nullptr;
        size_t size = 0;
        size_t linkStore = 0;
        std::vector<int64_t> runMax;
        std::vector<uint32_t> malformed;  // start after end
        std::vector<uint32_t> specials;   // unfinished or kind 65
        std::vector<Node> tree;
        uint32_t leaves = 0;
        bool linksBuilt = false;
        std::vector<LinkGroup> groups;
    };

    Proc& of(const TProcess& p) {
        Proc& e = procs_[&p];
        if (e.data != p.calls.data() || e.size != p.calls.size() || e.linkStore != p.links.size()) {
            e = Proc{};
            build(p, e);
        }
        return e;
    }

    void buildLinks(const TProcess& p, Proc& e) {
        if (e.linksBuilt) return;
        e.linksBuilt = true;
        std::unordered_map<uint32_t, size_t> groupOf;
        // The store holds each call's links together, in call order.
        for (const TLink& l : p.links) {
            if (!l.call || l.send >= e.size) continue;
            const uint32_t i = l.send;
            const TFunc& f = e.data[i];
            auto [it, added] = groupOf.try_emplace(l.rank, e.groups.size());
            if (added) e.groups.emplace_back().rank = l.rank;
            LinkGroup& g = e.groups[it->second];
            g.entries.push_back({i, f.kind, f.end});
            g.starts.push_back(f.start);
            g.tes.push_back(l.call->end);
        }
        for (LinkGroup& g : e.groups) {
            const uint32_t blocks = static_cast<uint32_t>((g.entries.size() + BLOCK - 1) / BLOCK);
            g.leaves = 1;
            while (g.leaves < blocks) g.leaves *= 2;
            g.tree.assign(2 * g.leaves, LinkNode{});
            for (size_t k = 0; k < g.entries.size(); ++k) {
                const LinkEntry& f = g.entries[k];
                const int64_t st = g.starts[k], te = g.tes[k];
                if (st > f.end || (k > 0 && (st < g.starts[k - 1] || te < g.tes[k - 1]))) g.monotone = false;
                LinkNode& n = g.tree[g.leaves + k / BLOCK];
                n.minS = std::min(n.minS, st);
                n.maxS = std::max(n.maxS, st);
                n.minTe = std::min(n.minTe, te);
                n.maxTe = std::max(n.maxTe, te);
                n.minE = std::min(n.minE, f.end);
                n.maxE = std::max(n.maxE, f.end);
                n.mask |= kindBit(f.kind);
            }
            for (uint32_t k = g.leaves - 1; k >= 1; --k) {
                const LinkNode &a = g.tree[2 * k], &b = g.tree[2 * k + 1];
                LinkNode& n = g.tree[k];
                n.minS = std::min(a.minS, b.minS);
                n.maxS = std::max(a.maxS, b.maxS);
                n.minTe = std::min(a.minTe, b.minTe);
                n.maxTe = std::max(a.maxTe, b.maxTe);
                n.minE = std::min(a.minE, b.minE);
                n.maxE = std::max(a.maxE, b.maxE);
                n.mask = a.mask | b.mask;
            }
        }
    }

private:
    static void build(const TProcess& p, Proc& e) {
        e.data = p.calls.data();
        e.size = p.calls.size();
        e.linkStore = p.links.size();
        e.runMax.resize(e.size);
        int64_t m = TMIN;
        const uint32_t blocks = static_cast<uint32_t>((e.size + BLOCK - 1) / BLOCK);
        e.leaves = 1;
        while (e.leaves < blocks) e.leaves *= 2;
        e.tree.assign(2 * e.leaves, Node{});
        for (size_t i = 0; i < e.size; ++i) {
            const TFunc& f = e.data[i];
            m = std::max(m, f.end);
            e.runMax[i] = m;
            if (f.start > f.end) e.malformed.push_back(static_cast<uint32_t>(i));
            if (f.kind == CROSS_KIND || (f.kind & KIND_UNFINISHED)) e.specials.push_back(static_cast<uint32_t>(i));
            Node& n = e.tree[e.leaves + i / BLOCK];
            n.minLo = std::min(n.minLo, std::min(f.start, f.end));
            n.maxHi = std::max(n.maxHi, std::max(f.start, f.end));
            n.minE = std::min(n.minE, f.end);
            n.maxE = std::max(n.maxE, f.end);
            n.mask |= f.kind == CROSS_KIND ? CROSS_BIT : kindBit(f.kind);
        }
        for (uint32_t k = e.leaves - 1; k >= 1; --k) {
            const Node &a = e.tree[2 * k], &b = e.tree[2 * k + 1];
            Node& n = e.tree[k];
            n.minLo = std::min(a.minLo, b.minLo);
            n.maxHi = std::max(a.maxHi, b.maxHi);
            n.minE = std::min(a.minE, b.minE);
            n.maxE = std::max(a.maxE, b.maxE);
            n.mask = a.mask | b.mask;
        }
    }

    std::unordered_map<const TProcess*, Proc> procs_;
};

namespace {

// One drawing operation of a crowded lane, ordered by the record that the plain drawing would
// draw it for (key) and, within a record, bar or cross before mark before links.
struct Prim {
    uint32_t key;
    uint8_t sub;   // 0 bar or cross, 1 mark, 2 link
    uint8_t type;  // 0 bar, 1 cross, 2 mark, 3 link
    int a, b, c, d;
    QRgb rgb;
};

struct Window {
    TimeScale scale;
    int64_t t0, t1;
    int x(int64_t t) const { return scale.xOf(t, t0); }
};

// First position in [from, to) where pred turns false (pred holds on a prefix), searched
// outwards from `from`: cheap when the answer lies close, as the next pixel column's does.
template <class T, class Pred>
size_t gallop(const T* a, size_t from, size_t to, Pred pred) {
    size_t lo = from, step = 1;
    while (lo + step < to && pred(a[lo + step])) {
        lo += step;
        step *= 2;
    }
    if (lo >= to || !pred(a[lo])) return lo;
    const size_t hi = std::min(lo + step, to);
    return std::partition_point(a + lo + 1, a + hi, pred) - a;
}

}  // namespace

// ---- primitives -----------------------------------------------------------------------------

void EventExpl::paintBar(QPainter& p, int x1, int x2, int mid, QRgb rgb) {
    const int a = std::min(x1, x2), b = std::max(x1, x2);
    p.fillRect(QRect(a, mid - 1, b - a + 1, 3), QColor(rgb));
}

void EventExpl::paintMark(QPainter& p, int x2, int bottom, QRgb rgb) {
    p.fillRect(QRect(x2 - 1, bottom - 15, 3, 11), QColor(rgb));
}

void EventExpl::paintCross(QPainter& p, int x1, int bottom, QRgb rgb) {
    p.setPen(QPen(QColor(rgb), 3, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(x1 - 5, bottom - 15, x1 + 5, bottom - 5);
    p.drawLine(x1 - 5, bottom - 5, x1 + 5, bottom - 15);
}

void EventExpl::paintLink(QPainter& p, int x1, int y1, int x2, int y2) {
    static const QPen white(QColor(255, 255, 255), 1);
    if (p.pen() != white) p.setPen(white);
    constexpr int LIM = 1 << 20;
    if (std::abs(int64_t(x2)) <= LIM && std::abs(int64_t(y2)) <= LIM) {
        p.drawLine(x1, y1, x2, y2);
        return;
    }
    // Far-off ends: cut the line where it leaves a generous box, so the painter sees sane numbers.
    double ax = x1, ay = y1, bx = x2, by = y2;
    auto cut = [&](double& px, double& py, double qx, double qy) {
        double f = 1.0;
        if (std::abs(px) > LIM) f = std::min(f, (LIM - std::abs(qx)) / std::abs(px - qx));
        if (std::abs(py) > LIM) f = std::min(f, (LIM - std::abs(qy)) / std::abs(py - qy));
        px = qx + (px - qx) * f;
        py = qy + (py - qy) * f;
    };
    cut(bx, by, ax, ay);
    p.drawLine(QLineF(ax, ay, bx, by));
}

// ---- widget ---------------------------------------------------------------------------------

EventExpl::EventExpl(QWidget* parent, const char* name) : QWidget(parent), index_(std::make_unique<DiagramIndex>()) {
    if (name) setObjectName(QString::fromLatin1(name));
    qRegisterMetaType<TFunc*>("TFunc*");  // lets queued connections and spies carry the call
    setMinimumSize(200, 70);
    QPalette pal = QWidget::palette();
    pal.setColor(QPalette::Window, QColor(0, 0, 0));
    setPalette(pal);
    setAutoFillBackground(true);
}

EventExpl::~EventExpl() = default;

void EventExpl::setTrace(TTrace* t, TViewFilter* f) {
    trace = t;
    filter = f;
    index_ = std::make_unique<DiagramIndex>();
    Update();
}

void EventExpl::setOpen(bool o) {
    open = o;
    // The trace is about to go: release what was cached for it.
    if (!open) index_ = std::make_unique<DiagramIndex>();
    Update();
}

void EventExpl::setPos(int p) { pos = p; }

void EventExpl::setOffset(int o) {
    offset = o;
    Update();
}

void EventExpl::setZoom(double z) {
    zoom = z;
    Update();
}

void EventExpl::Update() {
    if (updatesEnabled()) repaint();
}

void EventExpl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    draw(p, width(), height());
}

namespace {

// First record whose (shifted) end reaches `limit`: the binary search over the running maximum
// finds exactly the record at which a walk from the start would stop skipping.
size_t firstEndingAtOrAfter(const DiagramIndex::Proc& e, int64_t shift, int64_t limit) {
    auto it =
        std::partition_point(e.runMax.begin(), e.runMax.end(), [&](int64_t m) { return addSat(m, shift) < limit; });
    return static_cast<size_t>(it - e.runMax.begin());
}

// The records that the lane walk visits in the window [t0, t1]: [lo, hi] with lo <= hi, or false
// when it visits none. The walk stops at the first record ending at or after t1 (visited unless it
// starts after t1), or earlier at a record that ends in the window but starts after t1 (only when
// start > end).
bool visitedRange(const DiagramIndex::Proc& idx, const TFunc* calls, size_t n, int64_t shift, int64_t t0, int64_t t1,
                  size_t& lo, size_t& hi) {
    const size_t i0 = firstEndingAtOrAfter(idx, shift, t0);
    if (i0 >= n) return false;
    const size_t jEnd = firstEndingAtOrAfter(idx, shift, t1);
    size_t endEx = jEnd >= n ? n : (addSat(calls[jEnd].start, shift) > t1 ? jEnd : jEnd + 1);
    for (auto m = std::lower_bound(idx.malformed.begin(), idx.malformed.end(), static_cast<uint32_t>(i0));
         m != idx.malformed.end() && *m < jEnd; ++m) {
        const TFunc& f = calls[*m];
        if (addSat(f.end, shift) >= t0 && addSat(f.start, shift) > t1) {
            endEx = *m;
            break;
        }
    }
    if (endEx <= i0) return false;
    lo = i0;
    hi = endEx - 1;
    return true;
}

}  // namespace

bool EventExpl::window(int W, int64_t& t0, int64_t& t1) const {
    const TimeScale scale(zoom);
    if (!scale.usable()) return false;
    t0 = scale.leftTime(offset);
    t1 = scale.rightTime(t0, W);
    return t1 >= t0;
}

void EventExpl::draw(QPainter& p, int W, int H) {
    p.fillRect(0, 0, W, H, QColor(0, 0, 0));
    if (!open || !trace || !filter) return;
    int64_t t0, t1;
    if (!window(W, t0, t1)) return;
    const Window win{TimeScale(zoom), t0, t1};

    const bool links = filter->showLinks != 0;
    const LaneLayout layout = walkLanes(*trace, *filter, pos, H, links);
    // Node shift of the receiving process by rank, next to the lane table.
    std::vector<int64_t> nearShift;
    std::unordered_map<uint32_t, int64_t> farShift;
    if (links) {
        const int64_t n = trace->processCount();
        nearShift.assign(layout.laneOfRank.size(), 0);
        for (int64_t i = n - 1; i >= 0; --i) {
            const TProcess& q = *trace->processes[i];
            if (q.rank < nearShift.size())
                nearShift[q.rank] = trace->nodeShift(q.nodeIndex);
            else
                farShift[q.rank] = trace->nodeShift(q.nodeIndex);
        }
    }
    auto rankShift = [&](uint32_t rank) {
        if (rank < nearShift.size()) return nearShift[rank];
        const auto it = farShift.find(rank);
        return it == farShift.end() ? int64_t(0) : it->second;
    };
    const bool allKinds = filter->allKindsShown();
    // Shown entries of the events filter as tree mask bits; bit 30 stands for all entries from 30
    // on and is set only if every one of them is shown.
    uint32_t shownMask = 1u << 30;
    {
        std::vector<int> flags(TViewFilter::eventCount());
        uint32_t count = 0;
        filter->getEventFlags(count, flags.data());
        for (uint32_t k = 0; k < count; ++k) {
            if (k < 30 && flags[k]) shownMask |= 1u << k;
            if (k >= 30 && !flags[k]) shownMask &= ~(1u << 30);
        }
    }
    const uint32_t anyMask = shownMask | (1u << 30);  // for pruning: bit 30 may hide shown kinds
    // Records of kinds the events filter hides are neither drawn nor clicked, but the walk
    // along a lane still stops at them as it would at any record.
    auto shown = [&](uint32_t kind) { return allKinds || filter->kindShown(kind); };

    const int columns = win.x(t1) + 1;

    for (const Lane& lane : layout.lanes) {
        const TProcess& proc = *trace->processes[lane.process];
        if (proc.calls.empty()) continue;
        DiagramIndex::Proc& idx = index_->of(proc);
        const int64_t shift = trace->nodeShift(proc.nodeIndex);
        const int bottom = lane.bottom;
        const int mid = bottom - LANE_HEIGHT / 2;
        const TFunc* calls = proc.calls.data();
        const size_t n = proc.calls.size();

        size_t lo = 0, hi = 0;  // records the walk visits
        if (!visitedRange(idx, calls, n, shift, t0, t1, lo, hi)) continue;

        auto drawLinks = [&](const TFunc& f, int x1, int64_t s) {
            for (const TLink& l : proc.linksOf(f)) {
                if (!l.call) continue;
                const int lr = layout.laneFor(l.rank);
                if (lr == NO_LANE) continue;
                int ym = laneMiddle(lr, H);
                int64_t te = addSat(l.call->end, rankShift(l.rank));
                if (te > t1) {
                    ym = mid + static_cast<int>(std::trunc(static_cast<double>(t1 - s) * (ym - mid) /
                                                           (static_cast<double>(te) - static_cast<double>(s))));
                    te = t1;
                }
                paintLink(p, x1, mid, win.x(te), ym);
            }
        };

        if (hi - lo + 1 <= static_cast<size_t>(std::max(columns, 1))) {
            // Few records: draw them one by one, as the plain walk does.
            for (size_t i = lo; i <= hi; ++i) {
                const TFunc& f = calls[i];
                int64_t s = addSat(f.start, shift), e = addSat(f.end, shift);
                if (e < t0) continue;
                if (!shown(f.kind)) continue;
                s = std::max(s, t0);
                e = std::min(e, t1);
                const QRgb rgb = palette.rgbFor(f.kind & ~KIND_UNFINISHED);
                const int x1 = win.x(s);
                if (f.kind == CROSS_KIND) {
                    paintCross(p, x1, bottom, rgb);
                } else {
                    const int x2 = win.x(e);
                    paintBar(p, x1, x2, mid, rgb);
                    if (f.kind & KIND_UNFINISHED) paintMark(p, x2, bottom, rgb);
                }
                if (links && !proc.links.empty()) drawLinks(f, x1, s);
            }
            continue;
        }

        // Crowded lane: more records than pixel columns. Find the last bar over each column,
        // the marks and crosses, and one link per distinct line, then draw them in record order.
        std::vector<Prim> prims;
        std::vector<int64_t> single(columns, -1);
        struct Span {
            int c1, c2;
            uint32_t key;
        };
        std::vector<Span> multi;
        const uint32_t barMask = shownMask;

        auto recordBar = [&](size_t i) {
            const TFunc& f = calls[i];
            if (addSat(f.end, shift) < t0 || f.kind == CROSS_KIND || !shown(f.kind)) return;
            const int64_t a = addSat(std::min(f.start, f.end), shift), b = addSat(std::max(f.start, f.end), shift);
            const int c1 = win.x(std::max(a, t0)), c2 = win.x(std::min(b, t1));
            if (c1 == c2) {
                if (c1 >= 0 && c1 < columns) single[c1] = std::max<int64_t>(single[c1], static_cast<int64_t>(i));
            } else {
                multi.push_back({std::max(0, c1), std::min(columns - 1, c2), static_cast<uint32_t>(i)});
            }
        };
        auto visitBars = [&](auto&& self, uint32_t node, size_t nb, size_t ne) -> void {
            // node covers blocks [nb, ne)
            const size_t r0 = nb * DiagramIndex::BLOCK, r1 = ne * DiagramIndex::BLOCK;  // records [r0, r1)
            if (r1 <= lo || r0 > hi) return;
            const DiagramIndex::Node& nd = idx.tree[node];
            if (addSat(nd.maxE, shift) < t0 || (nd.mask & anyMask & ~CROSS_BIT) == 0) return;
            if (r0 >= lo && r1 - 1 <= hi && addSat(nd.minE, shift) >= t0 && (nd.mask & ~barMask) == 0) {
                const int c = win.x(std::max(addSat(nd.minLo, shift), t0));
                if (c == win.x(std::min(addSat(nd.maxHi, shift), t1)) && c >= 0 && c < columns) {
                    single[c] = std::max<int64_t>(single[c], static_cast<int64_t>(std::min(r1, n) - 1));
                    return;
                }
            }
            if (ne - nb == 1) {
                for (size_t i = std::max(r0, lo); i < std::min(r1, hi + 1); ++i) recordBar(i);
                return;
            }
            const size_t half = (nb + ne) / 2;
            self(self, 2 * node, nb, half);
            self(self, 2 * node + 1, half, ne);
        };
        visitBars(visitBars, 1, 0, idx.leaves);

        // Column keys: the highest record over each column, long bars painted highest first.
        std::vector<int64_t> key(single);
        if (!multi.empty()) {
            std::sort(multi.begin(), multi.end(), [](const Span& a, const Span& b) { return a.key > b.key; });
            std::vector<int> next(columns + 1);  // next column not yet given a long bar
            std::iota(next.begin(), next.end(), 0);
            auto find = [&](int c) {
                int r = c;
                while (next[r] != r) r = next[r];
                while (next[c] != r) {
                    int t = next[c];
                    next[c] = r;
                    c = t;
                }
                return r;
            };
            for (const Span& s : multi) {
                for (int c = find(s.c1); c <= s.c2; c = find(c + 1)) {
                    key[c] = std::max<int64_t>(key[c], s.key);
                    next[c] = c + 1;
                }
            }
        }
        for (int c = 0; c < columns;) {
            if (key[c] < 0) {
                ++c;
                continue;
            }
            int d = c;
            while (d + 1 < columns && key[d + 1] == key[c]) ++d;
            const uint32_t k = static_cast<uint32_t>(key[c]);
            prims.push_back({k, 0, 0, c, d, 0, 0, palette.rgbFor(calls[k].kind & ~KIND_UNFINISHED)});
            c = d + 1;
        }

        for (auto it = std::lower_bound(idx.specials.begin(), idx.specials.end(), static_cast<uint32_t>(lo));
             it != idx.specials.end() && *it <= hi; ++it) {
            const TFunc& f = calls[*it];
            if (addSat(f.end, shift) < t0 || !shown(f.kind)) continue;
            const QRgb rgb = palette.rgbFor(f.kind & ~KIND_UNFINISHED);
            if (f.kind == CROSS_KIND)
                prims.push_back({*it, 0, 1, win.x(std::max(addSat(f.start, shift), t0)), 0, 0, 0, rgb});
            else
                prims.push_back({*it, 1, 2, win.x(std::min(addSat(f.end, shift), t1)), 0, 0, 0, rgb});
        }

        if (links) {
            index_->buildLinks(proc, idx);
            for (const DiagramIndex::LinkGroup& g : idx.groups) {
                const int lr = layout.laneFor(g.rank);
                if (lr == NO_LANE) continue;
                const int ymTarget = laneMiddle(lr, H);
                const int64_t tshift = rankShift(g.rank);
                const auto pb =
                    std::lower_bound(g.entries.begin(), g.entries.end(), lo,
                                     [](const DiagramIndex::LinkEntry& e, size_t v) { return e.index < v; });
                const auto pe =
                    std::upper_bound(g.entries.begin(), g.entries.end(), hi,
                                     [](size_t v, const DiagramIndex::LinkEntry& e) { return v < e.index; });
                const size_t kb = pb - g.entries.begin(), ke = pe - g.entries.begin();  // entries [kb, ke)
                if (kb >= ke) continue;
                auto entryLink = [&](size_t k) {
                    const DiagramIndex::LinkEntry& en = g.entries[k];
                    if (addSat(en.end, shift) < t0 || !shown(en.kind)) return;
                    const int64_t s = std::max(addSat(g.starts[k], shift), t0);
                    int64_t te = addSat(g.tes[k], tshift);
                    int ym = ymTarget;
                    if (te > t1) {
                        ym = mid + static_cast<int>(std::trunc(static_cast<double>(t1 - s) * (ym - mid) /
                                                               (static_cast<double>(te) - static_cast<double>(s))));
                        te = t1;
                    }
                    prims.push_back({en.index, 2, 3, win.x(s), mid, win.x(te), ym, 0});
                };
                auto visitLinks = [&](auto&& self, uint32_t node, size_t nb, size_t ne) -> void {
                    const size_t r0 = nb * DiagramIndex::BLOCK, r1 = ne * DiagramIndex::BLOCK;  // entries [r0, r1)
                    if (r1 <= kb || r0 >= ke) return;
                    const DiagramIndex::LinkNode& nd = g.tree[node];
                    if (addSat(nd.maxE, shift) < t0 || (nd.mask & anyMask) == 0) return;
                    if (r0 >= kb && r1 <= ke && addSat(nd.minE, shift) >= t0 && (nd.mask & ~shownMask) == 0 &&
                        addSat(nd.maxTe, tshift) <= t1) {
                        const int xa = win.x(std::max(addSat(nd.minS, shift), t0));
                        const int xb = win.x(std::max(addSat(nd.maxS, shift), t0));
                        const int xc = win.x(addSat(nd.minTe, tshift));
                        const int xd = win.x(addSat(nd.maxTe, tshift));
                        if (xa == xb && xc == xd) {
                            // Every link below draws the same line: the last one stands for all.
                            prims.push_back({g.entries[r1 - 1].index, 2, 3, xa, mid, xc, ymTarget, 0});
                            return;
                        }
                    }
                    if (ne - nb == 1) {
                        for (size_t k = std::max(r0, kb); k < std::min(r1, ke); ++k) entryLink(k);
                        return;
                    }
                    const size_t half = (nb + ne) / 2;
                    self(self, 2 * node, nb, half);
                    self(self, 2 * node + 1, half, ne);
                };
                if (!g.monotone || !allKinds) {
                    visitLinks(visitLinks, 1, 0, g.leaves);
                    continue;
                }
                // Runs: the entries of one start column, split by the column of the receive's end.
                // Each run draws one line; its last entry stands for it.
                const DiagramIndex::LinkEntry* E = g.entries.data();
                const int64_t* S = g.starts.data();
                const int64_t* T = g.tes.data();
                size_t u = kb;
                for (; u < ke && addSat(S[u], shift) < t0; ++u) entryLink(u);  // cut at the left edge
                while (u < ke) {
                    const int c = win.x(addSat(S[u], shift));
                    const size_t q = gallop(S, u, ke, [&](int64_t st) { return win.x(addSat(st, shift)) <= c; });
                    for (size_t v = u; v < q;) {
                        const int64_t te = addSat(T[v], tshift);
                        if (te > t1) {  // so are all later ones: each gets its own cut line
                            for (; v < q; ++v) entryLink(v);
                            break;
                        }
                        const int xt = win.x(te);
                        const size_t w = gallop(T, v, q, [&](int64_t r) {
                            const int64_t t = addSat(r, tshift);
                            return t <= t1 && win.x(t) <= xt;
                        });
                        prims.push_back({E[w - 1].index, 2, 3, c, mid, xt, ymTarget, 0});
                        v = w;
                    }
                    u = q;
                }
            }
        }

        // A line drawn again later with the same ends leaves the same pixels: keep only the last.
        auto geometry = [](const Prim& q) { return std::tie(q.type, q.a, q.b, q.c, q.d); };
        const auto firstLink = std::partition(prims.begin(), prims.end(), [](const Prim& q) { return q.type != 3; });
        std::sort(firstLink, prims.end(), [&](const Prim& a, const Prim& b) {
            return geometry(a) != geometry(b) ? geometry(a) < geometry(b) : a.key > b.key;
        });
        prims.erase(std::unique(firstLink, prims.end(),
                                [&](const Prim& a, const Prim& b) { return geometry(a) == geometry(b); }),
                    prims.end());
        std::sort(prims.begin(), prims.end(),
                  [](const Prim& a, const Prim& b) { return a.key != b.key ? a.key < b.key : a.sub < b.sub; });
        for (const Prim& q : prims) {
            switch (q.type) {
            case 0: paintBar(p, q.a, q.b, mid, q.rgb); break;
            case 1: paintCross(p, q.a, bottom, q.rgb); break;
            case 2: paintMark(p, q.a, bottom, q.rgb); break;
            default: paintLink(p, q.a, q.b, q.c, q.d); break;
            }
        }
    }
}

bool EventExpl::hitTest(int cx, int cy, unsigned& process, TFunc*& call) {
    if (!open || !trace || !filter) return false;
    int64_t t0, t1;
    if (!window(width(), t0, t1)) return false;
    const TimeScale scale(zoom);
    const LaneLayout layout = walkLanes(*trace, *filter, pos, height());
    for (const Lane& lane : layout.lanes) {
        if (cy < lane.bottom - LANE_HEIGHT || cy > lane.bottom) continue;
        TProcess& proc = *trace->processes[lane.process];
        if (proc.calls.empty()) continue;
        DiagramIndex::Proc& idx = index_->of(proc);
        const int64_t shift = trace->nodeShift(proc.nodeIndex);
        size_t lo = 0, hi = 0;
        if (!visitedRange(idx, proc.calls.data(), proc.calls.size(), shift, t0, t1, lo, hi)) continue;
        // Records are drawn in order, so the colour left over a column is that of the last
        // record covering it: search from the last record the drawing visits backwards.
        for (size_t i = hi + 1; i-- > lo;) {
            TFunc& f = proc.calls[i];
            const int64_t e = addSat(f.end, shift);
            if (e < t0 || !filter->kindShown(f.kind)) continue;
            const int64_t s = addSat(f.start, shift);
            const int x1 = scale.xOf(std::max(s, t0), t0), x2 = scale.xOf(std::min(e, t1), t0);
            if (std::min(x1, x2) <= cx && cx <= std::max(x1, x2)) {
                process = lane.process;
                call = &f;
                return true;
            }
        }
    }
    return false;
}

void EventExpl::mousePressEvent(QMouseEvent* ev) {
    if (ev->button() != Qt::LeftButton) return;
    unsigned process;
    TFunc* call;
    const QPoint at = ev->position().toPoint();
    if (hitTest(at.x(), at.y(), process, call)) emit signalShowTxt(process, call);
}
