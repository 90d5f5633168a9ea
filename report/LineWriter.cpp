/*
 * Formats numbers into padded fields of a line buffer and writes each finished line with its own
 * flush. Write failures do not interrupt the caller: they go into a list shared by all writers of
 * the process. It holds one entry per stream until takeWriteError collects it.
 */
#include "LineWriter.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

namespace {

struct Width4Table {
    std::array<char, 4 * 10000> text;
    Width4Table() {
        for (int v = 0; v < 10000; ++v) {
            char* t = text.data() + 4 * v;
            // Digits are filled from the right; zeros in front become spaces, but the last place
            // is always a digit, so 0 reads as three spaces and a 0.
            for (int k = 3, x = v; k >= 0; --k, x /= 10)
                t[k] = (k == 3 || x != 0) ? static_cast<char>('0' + x % 10) : ' ';
        }
    }
};

// First failure per stream: (stream, errno). The program writes to two streams at most.
std::vector<std::pair<std::FILE*, int>>& failures() {
    static std::vector<std::pair<std::FILE*, int>> list;
    return list;
}

void noteFailure(std::FILE* f) {
    // takeWriteError returns 0 for no failure, so a failure without errno is stored as EIO.
    const int e = errno != 0 ? errno : EIO;
    for (const auto& entry : failures())
        if (entry.first == f) return;
    failures().emplace_back(f, e);
}

}  // namespace

LineWriter& LineWriter::sint4(int32_t v) {
    static const Width4Table table;
    // Other values are formatted on the spot and may be wider: 12345 takes five places.
    if (v < 0 || v >= 10000) return sint(v, 4);
    line_.append(table.text.data() + 4 * v, 4);
    return *this;
}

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
    // A number that does not fit the buffer leaves a blank field.
    if (r.ec != std::errc()) return field("", width);
    return field(std::string_view(buf, static_cast<size_t>(r.ptr - buf)), width);
}

void LineWriter::end() {
    line_.push_back('\n');
    if (std::fwrite(line_.data(), 1, line_.size(), f_) != line_.size()) noteFailure(f_);
    if (std::fflush(f_) != 0) noteFailure(f_);
    // Cleared after a failed write too, so the next line starts empty.
    line_.clear();
}

void LineWriter::put(std::FILE* f, std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) noteFailure(f);
    if (std::fflush(f) != 0) noteFailure(f);
}

int LineWriter::takeWriteError(std::FILE* f) {
    auto& failed = failures();
    for (auto it = failed.begin(); it != failed.end(); ++it) {
        if (it->first == f) {
            const int e = it->second;
            // With the entry gone, a later failure on this stream is recorded again.
            failed.erase(it);
            return e;
        }
    }
    return 0;
}
