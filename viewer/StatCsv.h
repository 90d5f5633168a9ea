#pragma once
// The statistics dialog's tables as CSV, in the layout of trace-report --format csv: a line that
// names the table and its parameters (name=value fields), the column names, one record per row;
// RFC 4180 quoting, empty fields for figures that do not exist, ranks ascending.
#include <cstdint>
#include <string>
#include <string_view>

class TTrace;
struct TMatchSet;

namespace StatCsv {

// One field, quoted when it holds a comma, a double quote or a line break, or starts or ends
// with a blank; double quotes inside are doubled.
void appendField(std::string& s, std::string_view field);
// The table of a statistics view kind (1 processes, 2 timing, 3 send_recv, 4 counters,
// 5 data_size) for a section (kinds 3 and 5); empty for other kinds.
std::string table(const TTrace& trace, int kind, uint32_t section);
// The matches of a find, in time order, as the table "find_results": rank, kind, name, start_us,
// end_us and duration_us on the aligned time line, file and line.
std::string findResults(const TTrace& trace, const TMatchSet& matches);

}  // namespace StatCsv
