#include "LineWriter.h"

#include <charconv>

LineWriter& LineWriter::sint(int64_t v, size_t width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return field(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), width);
}

LineWriter& LineWriter::uint(uint64_t v, size_t width) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return field(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), width);
}

LineWriter& LineWriter::fixed(double v, int decimals, size_t width) {
    char buf[512];  // the largest double has 309 digits before the point
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) return field("", width);
    return field(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), width);
}

void LineWriter::end() {
    line_.push_back('\n');
    std::fwrite(line_.data(), 1, line_.size(), f_);
    std::fflush(f_);
    line_.clear();
}
