#pragma once
// Colours of the call kinds in the event diagram: an ordered list of (kind, colour) pairs.
#include <QColor>
#include <cstdint>
#include <utility>
#include <vector>

class TPalette {
public:
    TPalette();  // the default table

    void add(uint32_t kind, const QColor& colour) { pairs_.emplace_back(kind, colour.rgb()); }
    // First pair with this kind; else the fixed colour of a kind added after the default table
    // (the rootless and non-blocking collectives, MPI_Sendrecv, the matched probes); else white.
    QColor colorFor(uint32_t kind) const { return QColor(rgbFor(kind)); }
    QRgb rgbFor(uint32_t kind) const;
    uint32_t pairCount() const { return static_cast<uint32_t>(pairs_.size()); }
    // Kind of pair i; 0 when i is not below pairCount.
    uint32_t kindAt(uint32_t i) const { return i < pairs_.size() ? pairs_[i].first : 0; }
    // Index of the first pair with this kind, or pairCount when there is none.
    uint32_t indexOf(uint32_t kind) const;

private:
    std::vector<std::pair<uint32_t, QRgb>> pairs_;
};
