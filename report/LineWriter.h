#pragma once
// Builds one output line at a time and writes it with a single write, flushing after each line.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

class LineWriter {
public:
    explicit LineWriter(std::FILE* f) : f_(f) {}

    LineWriter& text(std::string_view s) {
        line_.append(s);
        return *this;
    }
    LineWriter& ch(char c) {
        line_.push_back(c);
        return *this;
    }
    // Item right-aligned in a field of `width`, padded on the left with `fill`; never cut.
    LineWriter& field(std::string_view item, size_t width, char fill = ' ') {
        if (item.size() < width) line_.append(width - item.size(), fill);
        line_.append(item);
        return *this;
    }
    LineWriter& sint(int64_t v, size_t width = 0);
    LineWriter& uint(uint64_t v, size_t width = 0);
    // Fixed-point notation with `decimals` places (0: no decimal point).
    LineWriter& fixed(double v, int decimals, size_t width = 0);
    // Signed number in width 4, from a table for 0 .. 9999 (the cells of the large tables).
    LineWriter& sint4(int32_t v);

    // Ends the line: newline, one write, flush. A failing write or flush is recorded for the
    // stream (the first failure's errno) and the caller goes on as if it had succeeded.
    void end();
    void reserve(size_t n) { line_.reserve(n); }

    // Writes bytes as they are (no newline added) with one write and a flush; a failure is
    // recorded as end() records it. For output that comes in large pieces.
    static void put(std::FILE* f, std::string_view bytes);

    // errno of the first failed write to f since the last call, 0 if none; forgets it.
    static int takeWriteError(std::FILE* f);

private:
    std::FILE* f_;
    std::string line_;
};
