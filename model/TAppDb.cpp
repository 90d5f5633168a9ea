#include "TAppDb.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "Otf2Import.h"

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

// Hands the file to `onLine` one line at a time (without its '\n'; the last line may lack one)
// until the end, or until `onLine` returns false. Memory stays bounded whatever the file is:
// a device or a pipe that never ends (/dev/zero, /dev/urandom) ends in a format error.
class LineReader {
public:
    // No database line comes near these; longer input is not a database.
    static constexpr size_t maxLine = size_t{1} << 20;        // 1 MiB
    static constexpr uint64_t maxTotal = uint64_t{64} << 20;  // 64 MiB

    enum class End { done, stopped, tooLong };

    explicit LineReader(std::FILE* f) : f_(f) {}

    template <class OnLine>
    End run(OnLine&& onLine) {
        std::string line;
        char buf[65536];
        uint64_t total = 0;
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f_)) > 0) {
            // The lines within the bound are parsed; the first byte beyond it ends the reading.
            const bool over = got > maxTotal - total;
            if (over) got = static_cast<size_t>(maxTotal - total);
            total += got;
            const char* p = buf;
            const char* end = buf + got;
            while (p < end) {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
                const char* stop = nl ? nl : end;
                if (line.size() + static_cast<size_t>(stop - p) > maxLine) return End::tooLong;
                line.append(p, stop);
                if (!nl) break;
                if (!onLine(std::string_view(line))) return End::stopped;
                line.clear();
                p = nl + 1;
            }
            if (over) return End::tooLong;
        }
        if (!line.empty() && !onLine(std::string_view(line))) return End::stopped;
        return End::done;
    }

private:
    std::FILE* f_;
};

}  // namespace

int TAppDb::read(const std::string& name) {
    // Entry 0 of a fresh table; a database entry for section 0 replaces it.
    sections_.emplace_back(sectionCount64_, "VSKR_MAIN_SECT");
    ++sectionCount64_;

    std::FILE* f = std::fopen(name.c_str(), "rb");
    struct stat st {};
    if (f && (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode))) {  // a directory opens but cannot be read
        std::fclose(f);
        f = nullptr;
    }
    std::string archiveDb;  // an OTF2 archive's database, when no file of that name exists
    if (!f && name.ends_with(".fdb") && vsk::isOtf2Name(name.substr(0, name.size() - 4)) &&
        vsk::otf2Database(name.substr(0, name.size() - 4), archiveDb) && !archiveDb.empty())
        f = fmemopen(archiveDb.data(), archiveDb.size(), "rb");
    if (!f) {
        settle(sections_);
        return 0;
    }

    enum class Block { none, files, sections } block = Block::none;
    int result = 1;
    size_t settledFiles = files_.size(), settledSections = sections_.size();
    // Parses one line; false ends the reading with result set to the format error.
    auto parse = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (std::all_of(line.begin(), line.end(), isBlank)) return true;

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
            return result == 1;
        }

        size_t i = 0;
        while (i < line.size() && isBlank(line[i])) ++i;
        if (i >= line.size() || line[i] < '0' || line[i] > '9') {
            result = -1;
            return false;
        }
        uint64_t number = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
            number = number * 10 + static_cast<uint64_t>(line[i] - '0');
            if (number > 0xFFFFFFFFu) break;
            ++i;
        }
        if (number > 0xFFFFFFFFu) {
            result = -1;
            return false;
        }
        if (i >= line.size() || line[i] != ':') {
            result = -2;
            return false;
        }
        ++i;
        while (i < line.size() && isBlank(line[i])) ++i;
        size_t e = i;
        while (e < line.size() && !isBlank(line[e]) && line[e] != '\r') ++e;
        if (e == i || block == Block::none) {
            result = -2;
            return false;
        }
        const auto n = static_cast<uint32_t>(number);
        Table& table = block == Block::files ? files_ : sections_;
        uint64_t& count = block == Block::files ? fileCount64_ : sectionCount64_;
        table.emplace_back(n, std::string(line.substr(i, e - i)));
        count = std::max<uint64_t>(count, uint64_t{n} + 1);
        // Entries that repeat a number are merged now and then, so a long file that names the
        // same numbers again and again keeps only one entry per number.
        size_t& settled = block == Block::files ? settledFiles : settledSections;
        if (table.size() >= 2 * settled + 4096) {
            settle(table);
            settled = table.size();
        }
        return true;
    };
    // Over-long input is not a database line at all, like a line that holds no number: -1.
    if (LineReader(f).run(parse) == LineReader::End::tooLong) result = -1;
    std::fclose(f);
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
