#include "TAppDb.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

namespace {

using Table = std::vector<std::pair<uint32_t, std::string>>;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Sorts by number; of entries with one number the one added last wins.
void settle(Table& t) {
    std::stable_sort(t.begin(), t.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t out = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (out > 0 && t[out - 1].first == t[i].first)
            t[out - 1].second = std::move(t[i].second);
        else if (out != i)
            t[out++] = std::move(t[i]);
        else
            ++out;
    }
    t.resize(out);
}

const std::string* lookup(const Table& t, uint32_t n) {
    auto it = std::lower_bound(t.begin(), t.end(), n, [](const auto& e, uint32_t v) { return e.first < v; });
    return it != t.end() && it->first == n ? &it->second : nullptr;
}

bool readWhole(const std::string& name, std::string& text) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return false;
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) {  // a directory opens but cannot be read
        std::fclose(f);
        return false;
    }
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    std::fclose(f);
    return true;
}

}  // namespace

int TAppDb::read(const std::string& name) {
    // Entry 0 of a fresh table; a database entry for section 0 replaces it.
    sections_.emplace_back(sectionCount64_, "VSKR_MAIN_SECT");
    ++sectionCount64_;

    std::string text;
    if (!readWhole(name, text)) {
        settle(sections_);
        return 0;
    }

    enum class Block { none, files, sections } block = Block::none;
    int result = 1;
    size_t pos = 0;
    while (pos < text.size() && result == 1) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (std::all_of(line.begin(), line.end(), isBlank)) continue;

        if (line.size() >= 2 && line[0] == '[' && isLetter(line[1])) {
            size_t e = 1;
            while (e < line.size() && isLetter(line[e])) ++e;
            std::string_view word = line.substr(1, e - 1);
            if (equalsNoCase(word, "files"))
                block = Block::files;
            else if (equalsNoCase(word, "sections"))
                block = Block::sections;
            else
                result = -1;
            continue;
        }

        size_t i = 0;
        while (i < line.size() && isBlank(line[i])) ++i;
        if (i >= line.size() || line[i] < '0' || line[i] > '9') {
            result = -1;
            continue;
        }
        uint64_t number = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
            number = number * 10 + static_cast<uint64_t>(line[i] - '0');
            if (number > 0xFFFFFFFFu) break;
            ++i;
        }
        if (number > 0xFFFFFFFFu) {
            result = -1;
            continue;
        }
        if (i >= line.size() || line[i] != ':') {
            result = -2;
            continue;
        }
        ++i;
        while (i < line.size() && isBlank(line[i])) ++i;
        size_t e = i;
        while (e < line.size() && !isBlank(line[e]) && line[e] != '\r') ++e;
        if (e == i || block == Block::none) {
            result = -2;
            continue;
        }
        const auto n = static_cast<uint32_t>(number);
        if (block == Block::files) {
            files_.emplace_back(n, std::string(line.substr(i, e - i)));
            fileCount64_ = std::max<uint64_t>(fileCount64_, uint64_t{n} + 1);
        } else {
            sections_.emplace_back(n, std::string(line.substr(i, e - i)));
            sectionCount64_ = std::max<uint64_t>(sectionCount64_, uint64_t{n} + 1);
        }
    }
    settle(files_);
    settle(sections_);
    return result;
}

std::string TAppDb::sectionName(uint32_t n) const {
    if (n >= sectionCount64_) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "Unknown (%u)", n);
        return buf;
    }
    const std::string* s = lookup(sections_, n);
    return s ? *s : std::string();
}

std::string TAppDb::fileName(uint32_t n) const {
    if (n >= fileCount64_) return "Unknown";
    const std::string* s = lookup(files_, n);
    return s ? *s : std::string();
}

std::string TAppDb::viewerDbName(const std::string& traceName) {
    const size_t dot = traceName.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    if (dot + 4 == traceName.size()) return traceName.substr(0, dot) + ".fdb";
    return traceName + ".fdb";
}

std::string TAppDb::consoleDbName(const std::string& traceName) {
    const std::string ext = ".vsk";
    if (traceName.size() >= ext.size() && traceName.compare(traceName.size() - ext.size(), ext.size(), ext) == 0)
        return traceName.substr(0, traceName.size() - ext.size()) + ".fdb";
    return traceName + ".fdb";
}
