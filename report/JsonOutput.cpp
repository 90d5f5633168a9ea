/*
 * Streams report tables as one JSON document into a chunked buffer. beginTable opens a table and
 * prepares its quoted keys, rows then arrive through row or as text made earlier by render and
 * handed to rendered, and endTable closes the table; finish closes the document. Flags remember
 * whether a comma is due, so the calls must come in that order, one table at a time.
 */
#include "JsonOutput.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vsk::out {

namespace {

// Length of the UTF-8 sequence that starts at s[i], 0 when it is not a valid one.
size_t utf8Length(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
        cp = cp << 6 | (b(i + k) & 0x3F);
    }
    // The lead byte alone does not rule out overlong forms, surrogates or values above 10FFFF, so
    // the decoded value is checked.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

}  // namespace

void JsonOutput::appendString(std::string& s, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    s.push_back('"');
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            s.push_back('\\');
            s.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            s.append("\\n");
        } else if (c == '\t') {
            s.append("\\t");
        } else if (c == '\r') {
            s.append("\\r");
        } else if (c < 0x20 || c == 0x7F) {
            // Control characters become an escape with four hex digits; 0x1B ends in 001b.
            s.append("\\u00");
            s.push_back(hex[c >> 4]);
            s.push_back(hex[c & 15]);
        } else if (c >= 0x80) {
            const size_t n = utf8Length(text, i);
            if (n == 0) {
                s.append("\\ufffd");
                // Only one byte is skipped, so the next byte gets its own chance to start a valid
                // sequence.
                ++i;
            } else {
                s.append(text.substr(i, n));
                i += n;
            }
            continue;
        } else {
            s.push_back(static_cast<char>(c));
        }
        ++i;
    }
    s.push_back('"');
}

void JsonOutput::appendCell(std::string& s, const Cell& c) { appendCellAs(s, c, "null", appendString); }

void JsonOutput::begin() {
    // Called by beginTable and by finish, so a document without tables still gets its opening.
    if (begun_) return;
    begun_ = true;
    std::string& s = out_.buffer();
    s.append("{\"trace\":");
    appendString(s, trace_);
    s.append(",\"tables\":{");
}

void JsonOutput::beginTable(std::string_view name, std::span<const std::pair<std::string_view, Cell>> params,
                            std::span<const Column> columns) {
    begin();
    std::string& s = out_.buffer();
    if (!firstTable_) s.push_back(',');
    firstTable_ = false;
    s.push_back('\n');
    appendString(s, name);
    s.append(":{");
    for (const auto& [key, value] : params) {
        appendString(s, key);
        s.push_back(':');
        appendCell(s, value);
        // The comma can follow each parameter because the rows key comes after the last one.
        s.push_back(',');
    }
    s.append("\"rows\":[\n");
    out_.maybeFlush();
    keys_.clear();
    for (const Column& c : columns) {
        std::string key;
        appendString(key, c.name);
        key.push_back(':');
        keys_.push_back(std::move(key));
    }
    firstRow_ = true;
}

void JsonOutput::render(std::string& s, std::span<const Cell> cells) const {
    s.append(",\n");
    // Numbers and keys go straight into room made for them; texts through appendString.
    const size_t columns = std::min(cells.size(), keys_.size());
    // The 2 is for the braces; each column takes its key, a comma and 32 bytes, more than the 20
    // characters of the longest 64-bit number.
    size_t room = 2;
    for (size_t k = 0; k < columns; ++k) room += keys_[k].size() + 1 + 32;
    size_t used = s.size();
    s.resize(used + room);
    char* p = s.data() + used;
    *p++ = '{';
    for (size_t k = 0; k < columns; ++k) {
        if (k) *p++ = ',';
        std::memcpy(p, keys_[k].data(), keys_[k].size());
        p += keys_[k].size();
        const Cell::Value& v = cells[k].value();
        switch (v.index()) {
        // The case numbers are positions in the Cell::Value variant, so reordering its
        // alternatives breaks this switch.
        case 1: p = std::to_chars(p, p + 24, *std::get_if<int64_t>(&v)).ptr; break;
        case 2: p = std::to_chars(p, p + 24, *std::get_if<uint64_t>(&v)).ptr; break;
        default: {
            // Rare or long cells: write what is there, then make room again.
            used = static_cast<size_t>(p - s.data());
            // Cutting the unused room lets appendCell append right after the key; p is then taken
            // anew because resizing can move the buffer.
            s.resize(used);
            appendCell(s, cells[k]);
            size_t rest = 2;
            for (size_t j = k + 1; j < columns; ++j) rest += keys_[j].size() + 1 + 32;
            used = s.size();
            s.resize(used + rest);
            p = s.data() + used;
            break;
        }
        }
    }
    *p++ = '}';
    s.resize(static_cast<size_t>(p - s.data()));
}

void JsonOutput::row(std::span<const Cell> cells) {
    std::string& s = out_.buffer();
    const size_t at = s.size();
    render(s, cells);
    if (firstRow_) s.erase(at, 2);  // the first row has no comma before it
    firstRow_ = false;
    out_.maybeFlush();
}

void JsonOutput::rendered(std::string_view rows) {
    // An empty block must leave firstRow_ set, or the first real row would keep its leading comma.
    if (rows.empty()) return;
    if (firstRow_) rows.remove_prefix(2);
    firstRow_ = false;
    out_.append(rows);
}

void JsonOutput::endTable() { out_.buffer().append("\n]}"); }

void JsonOutput::finish() {
    if (finished_) return;
    finished_ = true;
    begin();
    out_.buffer().append("\n}}\n");
    out_.flush();
}

}  // namespace vsk::out
