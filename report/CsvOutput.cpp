/*
 * Writes tables as blocks of comma-separated lines into a chunked output buffer. For each table
 * beginTable comes first and the rows follow; finish has to come last to flush what is still
 * buffered.
 */
#include "CsvOutput.h"

#include "CsvField.h"

namespace vsk::out {

void CsvOutput::appendField(std::string& s, std::string_view field) { vsk::appendCsvField(s, field); }

void CsvOutput::appendCell(std::string& s, const Cell& c) { appendCellAs(s, c, "", appendField); }

void CsvOutput::beginTable(std::string_view name, std::span<const std::pair<std::string_view, Cell>> params,
                           std::span<const Column> columns) {
    std::string& s = out_.buffer();
    // The blank line goes before every table but the first, which is why endTable has nothing to
    // write.
    if (!first_) s.push_back('\n');
    first_ = false;
    appendField(s, name);
    for (const auto& [key, value] : params) {
        // Key and value are joined before quoting, so a text with a comma gives one field such as
        // "base_trace=a,b", quotes included.
        std::string field(key);
        field.push_back('=');
        if (const auto* t = std::get_if<std::string_view>(&value.value()))
            field.append(*t);  // quoted once, as part of the whole field
        else
            appendCell(field, value);
        s.push_back(',');
        appendField(s, field);
    }
    s.push_back('\n');
    for (size_t k = 0; k < columns.size(); ++k) {
        if (k) s.push_back(',');
        appendField(s, columns[k].name);
    }
    s.push_back('\n');
    out_.maybeFlush();
}

// Works on the given buffer alone, so rows can be prepared apart from the output and handed to
// rendered later.
void CsvOutput::render(std::string& s, std::span<const Cell> cells) const {
    for (size_t k = 0; k < cells.size(); ++k) {
        if (k) s.push_back(',');
        appendCell(s, cells[k]);
    }
    s.push_back('\n');
}

void CsvOutput::row(std::span<const Cell> cells) {
    render(out_.buffer(), cells);
    out_.maybeFlush();
}

void CsvOutput::rendered(std::string_view rows) { out_.append(rows); }

void CsvOutput::endTable() {}

void CsvOutput::finish() { out_.flush(); }

}  // namespace vsk::out
