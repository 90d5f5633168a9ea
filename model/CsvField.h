#pragma once
// One CSV field as RFC 4180 quotes it: in double quotes (doubled inside) when it holds a comma,
// a double quote or a line break, or starts or ends with a blank. Shared by trace-report's CSV
// output and the viewer's table export, so that both write the same bytes.
#include <string>
#include <string_view>

namespace vsk {

inline void appendCsvField(std::string& s, std::string_view field) {
    bool quote = !field.empty() && (field.front() == ' ' || field.back() == ' ');
    for (char c : field)
        if (c == ',' || c == '"' || c == '\n' || c == '\r') quote = true;
    if (!quote) {
        s.append(field);
        return;
    }
    s.push_back('"');
    for (char c : field) {
        if (c == '"') s.push_back('"');
        s.push_back(c);
    }
    s.push_back('"');
}

}  // namespace vsk
