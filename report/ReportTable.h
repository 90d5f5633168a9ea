#pragma once
// Tables of typed cells for the machine-readable outputs (--format csv|json). A report that
// has figures to hand out describes its table once (a name, optional parameters and typed
// columns) and then hands its rows one at a time to a TableWriter, which renders them at once:
// nothing is kept, so a send/receive matrix of thousands of ranks streams through in constant
// memory. The text output keeps its own printers.
//
// Adding a table for a new report takes a few lines:
//
//     static const Column kColumns[] = {{"rank", CellType::integer}, {"late_sender_us", CellType::integer},
//                                       {"late_sender_fraction", CellType::fraction}};
//     Table t(writer, "waits", kColumns);       // optional parameters: t.param("section", Cell(s)) before the rows
//     for (const auto& r : result.ranks) t.row({Cell(r.rank), Cell(r.lateSender), fraction(r.lateSender, r.run)});
//
// The table ends when `t` goes out of scope (or at t.end()). A table of n x n rows hands them
// per block instead (t.blocks(n, [&](size_t b, RowOut& out) { ... out({...}); })), so that large
// ones render on several threads. Add the table's name and columns to docs/report-schema.json
// so that the schema test keeps covering it, and the table to the text-against-data check in
// tests/report/formats_check.py.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vsk::out {

enum class CellType {
    integer,    // signed whole number
    unsigned_,  // unsigned whole number
    real,       // a double, shortest form that reads back to the same value
    fraction,   // a share of a whole (0.25 for 25 %), full precision; null where the whole is 0
    text,
    boolean,
};

struct Column {
    std::string_view name;
    CellType type;
};

// One cell: null, a number, a text (which must live until the row is written) or a boolean.
class Cell {
public:
    Cell() = default;  // null: the figure does not exist (absent rank, whole of 0)
    Cell(int v) : v_(static_cast<int64_t>(v)) {}
    Cell(long v) : v_(static_cast<int64_t>(v)) {}
    Cell(long long v) : v_(static_cast<int64_t>(v)) {}
    Cell(unsigned v) : v_(static_cast<uint64_t>(v)) {}
    Cell(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
    Cell(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
    Cell(double v) : v_(v) {}
    Cell(bool v) : v_(v) {}
    Cell(std::string_view v) : v_(v) {}
    Cell(const char* v) : v_(std::string_view(v)) {}
    Cell(const std::string& v) : v_(std::string_view(v)) {}

    using Value = std::variant<std::monostate, int64_t, uint64_t, double, bool, std::string_view>;
    const Value& value() const { return v_; }
    bool isNull() const { return std::holds_alternative<std::monostate>(v_); }

private:
    Value v_;
};

// part / whole as a fraction; null when the whole is 0.
Cell fraction(double part, double whole);

// Renders tables as they come. Tables follow each other; rows have one cell per column.
class TableWriter {
public:
    virtual ~TableWriter() = default;
    virtual void beginTable(std::string_view name, std::span<const std::pair<std::string_view, Cell>> params,
                            std::span<const Column> columns) = 0;
    virtual void row(std::span<const Cell> cells) = 0;
    virtual void endTable() = 0;
    // Renders one row into buf as row() would write it after an earlier row of the table. Reads
    // only what beginTable set up, so several threads may render rows of one table at once.
    virtual void render(std::string& buf, std::span<const Cell> cells) const = 0;
    // Writes rows that render() made, in order, as if each had been handed to row().
    virtual void rendered(std::string_view rows) = 0;
    // Ends the output (closes the document); called once after the last table.
    virtual void finish() = 0;
};

// Where Table::blocks hands the rows of one block.
class RowOut {
public:
    RowOut(TableWriter& w, std::string* buf) : w_(w), buf_(buf) {}
    void operator()(std::initializer_list<Cell> cells) { (*this)(std::span<const Cell>(cells.begin(), cells.size())); }
    void operator()(std::span<const Cell> cells) {
        if (buf_)
            w_.render(*buf_, cells);
        else
            w_.row(cells);
    }

private:
    TableWriter& w_;
    std::string* buf_;  // null: straight to the writer
};

// One table being written: the parameters go before the first row, the rows after.
class Table {
public:
    Table(TableWriter& w, std::string_view name, std::span<const Column> columns)
        : w_(w), name_(name), columns_(columns) {}
    ~Table() { end(); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    Table& param(std::string_view key, Cell value) {
        params_.emplace_back(key, value);
        return *this;
    }
    void row(std::initializer_list<Cell> cells) { row(std::span<const Cell>(cells.begin(), cells.size())); }
    void row(std::span<const Cell> cells) {
        begin();
        w_.row(cells);
    }
    // Rows in `count` blocks: block(b, out) hands the rows of block b to out, in order. Large
    // tables render their blocks on several threads, a bounded batch at a time, and write them in
    // block order, so the output is the same as row by row. block must be safe to call from
    // several threads at once.
    void blocks(size_t count, const std::function<void(size_t, RowOut&)>& block);
    void end() {
        if (ended_) return;
        begin();
        w_.endTable();
        ended_ = true;
    }

private:
    void begin() {
        if (begun_) return;
        w_.beginTable(name_, params_, columns_);
        begun_ = true;
    }
    TableWriter& w_;
    std::string_view name_;
    std::span<const Column> columns_;
    std::vector<std::pair<std::string_view, Cell>> params_;
    bool begun_ = false, ended_ = false;
};

// Output collected into chunks and written through LineWriter::put (so that a lost write is
// reported like the text output's), a chunk at a time rather than a line at a time.
class ChunkedOutput {
public:
    explicit ChunkedOutput(std::FILE* f) : f_(f) {}
    ~ChunkedOutput() { flush(); }
    ChunkedOutput(const ChunkedOutput&) = delete;
    ChunkedOutput& operator=(const ChunkedOutput&) = delete;

    std::string& buffer() { return buf_; }
    // Call after adding to the buffer: writes it once it is large.
    void maybeFlush() {
        if (buf_.size() >= kChunk) flush();
    }
    // Adds bytes; a large piece is written as it is, after the buffer, without a copy.
    void append(std::string_view bytes);
    void flush();

private:
    static constexpr size_t kChunk = 1 << 16;
    std::FILE* f_;
    std::string buf_;
};

// Number formatting shared by the writers: decimal integers, doubles in their shortest
// round-trip form (never "inf" or "nan": those are written as `nonFinite`).
void appendInt(std::string& s, int64_t v);
void appendUInt(std::string& s, uint64_t v);
void appendReal(std::string& s, double v, std::string_view nonFinite);

// A cell as a writer spells it: numbers and booleans alike in every format, a null (and a
// non-finite real) as `null`, a text through `text`, which quotes it the format's way.
template <class Text>
void appendCellAs(std::string& s, const Cell& c, std::string_view null, Text&& text) {
    const Cell::Value& v = c.value();
    if (const auto* i = std::get_if<int64_t>(&v))
        appendInt(s, *i);
    else if (const auto* u = std::get_if<uint64_t>(&v))
        appendUInt(s, *u);
    else if (const auto* d = std::get_if<double>(&v))
        appendReal(s, *d, null);
    else if (const auto* b = std::get_if<bool>(&v))
        s.append(*b ? "true" : "false");
    else if (const auto* t = std::get_if<std::string_view>(&v))
        text(s, *t);
    else
        s.append(null);
}

}  // namespace vsk::out
