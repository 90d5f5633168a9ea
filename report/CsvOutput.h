#pragma once
// --format csv: every table as a block of RFC 4180 records (CRLF line ends are not used: the
// records end in a newline, as every line of the program does). A block starts with a line that
// names the table, followed by its parameters as name=value fields, then the column names, then
// one record per row; an empty line separates the blocks. Null cells are empty fields.
#include <cstdio>
#include <string>
#include <vector>

#include "ReportTable.h"

namespace vsk::out {

class CsvOutput : public TableWriter {
public:
    explicit CsvOutput(std::FILE* f) : out_(f) {}

    void beginTable(std::string_view name, std::span<const std::pair<std::string_view, Cell>> params,
                    std::span<const Column> columns) override;
    void row(std::span<const Cell> cells) override;
    void endTable() override;
    void render(std::string& buf, std::span<const Cell> cells) const override;
    void rendered(std::string_view rows) override;
    void finish() override;

    // One field: quoted when it holds a comma, a double quote, a line break or a leading or
    // trailing blank; double quotes inside are doubled.
    static void appendField(std::string& s, std::string_view field);
    static void appendCell(std::string& s, const Cell& c);

private:
    ChunkedOutput out_;
    bool first_ = true;
};

}  // namespace vsk::out
