#include "ReportTable.h"

#include <charconv>
#include <cmath>

#include "LineWriter.h"

namespace vsk::out {

Cell fraction(double part, double whole) {
    if (whole == 0.0) return Cell();
    return Cell(part / whole);
}

void ChunkedOutput::flush() {
    if (buf_.empty()) return;
    // LineWriter ends what it writes with a newline: hand it the chunk without its last one.
    if (buf_.back() == '\n') buf_.pop_back();
    LineWriter w(f_);
    w.text(buf_);
    w.end();
    buf_.clear();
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
