#pragma once
// --format json: one document, {"trace": name, "tables": {name: {parameters..., "rows": [...]}}},
// each row an object keyed by its column names, one row per line. Numbers are JSON numbers,
// nulls stand for figures that do not exist, texts are escaped (bytes that are not UTF-8 become
// U+FFFD). Written as the rows come: nothing is held but the current chunk of lines.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "ReportTable.h"

namespace vsk::out {

class JsonOutput : public TableWriter {
public:
    JsonOutput(std::FILE* f, std::string_view traceName) : out_(f), trace_(traceName) {}

    void beginTable(std::string_view name, std::span<const std::pair<std::string_view, Cell>> params,
                    std::span<const Column> columns) override;
    void row(std::span<const Cell> cells) override;
    void endTable() override;
    // A row after an earlier one: ",\n" and the row's object.
    void render(std::string& buf, std::span<const Cell> cells) const override;
    void rendered(std::string_view rows) override;
    void finish() override;

    static void appendString(std::string& s, std::string_view text);
    static void appendCell(std::string& s, const Cell& c);

private:
    void begin();
    ChunkedOutput out_;
    std::string trace_;
    std::vector<std::string> keys_;  // "name": of each column of the current table
    bool begun_ = false, firstTable_ = true, firstRow_ = true, finished_ = false;
};

}  // namespace vsk::out
