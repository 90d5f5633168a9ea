#include "Merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

#include "TraceFormat.h"

namespace vsktrace {

using namespace vsk;

namespace {

// The longest member list a record may announce; a larger count is taken for a damaged record.
constexpr uint32_t MAX_MEMBERS = 1u << 24;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// One global numbering of names, in order of first appearance.
struct NameTable {
    std::vector<std::string> names{""};
    std::unordered_map<std::string, uint32_t> index;
    uint32_t number(const std::string& n) {
        auto [it, fresh] = index.try_emplace(n, uint32_t(names.size()));
        if (fresh) names.push_back(n);
        return it->second;
    }
};

// Local-to-global number maps of one rank, read from its names file.
struct RankNames {
    std::vector<uint32_t> files;
    std::vector<uint32_t> sections;
};

void readNames(const std::string& path, NameTable& files, NameTable& sections, RankNames& out) {
    File f(std::fopen(path.c_str(), "r"));
    if (!f) return;
    char line[4096];
    std::vector<uint32_t>* block = nullptr;
    NameTable* table = nullptr;
    while (std::fgets(line, sizeof line, f.get())) {
        line[std::strcspn(line, "\r\n")] = 0;
        if (std::strcmp(line, "[files]") == 0) {
            block = &out.files;
            table = &files;
            continue;
        }
        if (std::strcmp(line, "[sections]") == 0) {
            block = &out.sections;
            table = &sections;
            continue;
        }
        char* colon = std::strchr(line, ':');
        if (!block || !colon) continue;
        unsigned long n = std::strtoul(line, nullptr, 10);
        if (n == 0 || n > 0xFFFF) continue;
        if (block->size() <= n) block->resize(n + 1, 0);
        (*block)[n] = table->number(colon + 1);
    }
}

uint32_t remapFile(uint32_t loc, const RankNames& rn) {
    uint32_t f = locationFile(loc);
    uint32_t g = f < rn.files.size() ? rn.files[f] : 0;
    if (g > 0xFFFF) g = 0;
    return sourceLocation(g, locationLine(loc));
}

uint32_t remapSection(uint32_t sec, const RankNames& rn) { return sec < rn.sections.size() ? rn.sections[sec] : sec; }

// Copies one part's records to out with renumbered locations; stops at a cut or unknown record.
bool copyPart(std::FILE* in, std::FILE* out, const RankNames& rn) {
    std::vector<unsigned char> rec(MAX_FIXED_BYTES);
    unsigned char* r = rec.data();
    for (;;) {
        if (std::fread(r, 1, TYPE_BYTES, in) != TYPE_BYTES) return true;
        uint32_t type = load32(r);
        const size_t len = recordLength(type);
        if (len == 0) return true;  // not ours: nothing after it can be framed
        if (len > TYPE_BYTES && std::fread(r + TYPE_BYTES, 1, len - TYPE_BYTES, in) != len - TYPE_BYTES) return true;
        if (type == REC_COUNTER) {
            store32(r + counter::LOCATION, remapFile(load32(r + counter::LOCATION), rn));
        } else if (type == REC_SHORT || type == REC_FULL) {
            uint32_t kind = load32(r + call::KIND);
            if (type == REC_SHORT && kind == K_HEADER) {
                // process header: copied as it is
            } else if (kind == K_SECTION) {
                store32(r + call::LOCATION, remapSection(load32(r + call::LOCATION), rn));
            } else {
                store32(r + call::LOCATION, remapFile(load32(r + call::LOCATION), rn));
            }
            if (type == REC_FULL && (kind & KIND_COMM_BIT)) {
                uint32_t members = load32(r + call::SIZE);
                if (members > MAX_MEMBERS) return true;
                std::vector<unsigned char> list(size_t(members) * MEMBER_BYTES);
                if (!list.empty() && std::fread(list.data(), 1, list.size(), in) != list.size()) return true;
                if (std::fwrite(r, 1, len, out) != len) return false;
                if (!list.empty() && std::fwrite(list.data(), 1, list.size(), out) != list.size()) return false;
                continue;
            }
        }
        if (std::fwrite(r, 1, len, out) != len) return false;
    }
}

std::vector<int> findParts(const std::string& base) {
    namespace fs = std::filesystem;
    std::vector<int> ranks;
    fs::path b(base);
    fs::path dir = b.parent_path().empty() ? fs::path(".") : b.parent_path();
    const std::string prefix = b.filename().string() + ".vsk.";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        std::string n = e.path().filename().string();
        if (n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
        std::string digits = n.substr(prefix.size());
        if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        ranks.push_back(std::stoi(digits));
    }
    std::sort(ranks.begin(), ranks.end());
    return ranks;
}

}  // namespace

void removeStaleParts(const std::string& base, int ranks) {
    std::remove((base + ".vsk").c_str());
    std::remove((base + ".fdb").c_str());
    for (int r : findParts(base)) {
        if (r < ranks) continue;
        std::remove((base + ".vsk." + std::to_string(r)).c_str());
        std::remove((base + ".vsk." + std::to_string(r) + ".fdb").c_str());
    }
}

int mergeParts(const std::string& base, int ranks, bool removeParts, std::string& err) {
    std::vector<int> parts;
    if (ranks < 0) {
        parts = findParts(base);
    } else {
        for (int r = 0; r < ranks; ++r) parts.push_back(r);
    }
    const auto part = [&](int r) { return base + ".vsk." + std::to_string(r); };

    NameTable files, sections;
    std::vector<RankNames> names(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) readNames(part(parts[i]) + ".fdb", files, sections, names[i]);

    const std::string outName = base + ".vsk";
    File out(std::fopen(outName.c_str(), "wb"));
    if (!out) {
        err = "cannot write " + outName + ": " + std::strerror(errno);
        return -1;
    }
    std::vector<char> outBuf(size_t(1) << 20);
    std::setvbuf(out.get(), outBuf.data(), _IOFBF, outBuf.size());
    std::vector<char> inBuf(size_t(1) << 20);
    int merged = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        File in(std::fopen(part(parts[i]).c_str(), "rb"));
        if (!in) continue;  // a rank that never got to write
        std::setvbuf(in.get(), inBuf.data(), _IOFBF, inBuf.size());
        if (!copyPart(in.get(), out.get(), names[i])) {
            err = "write error on " + outName;
            return -1;
        }
        ++merged;
    }
    if (std::fflush(out.get()) != 0) {
        err = "write error on " + outName;
        return -1;
    }
    out.reset();

    const std::string dbName = base + ".fdb";
    File db(std::fopen(dbName.c_str(), "w"));
    if (!db) {
        err = "cannot write " + dbName + ": " + std::strerror(errno);
        return -1;
    }
    std::fputs("[files]\n", db.get());
    for (size_t n = 1; n < files.names.size(); ++n) std::fprintf(db.get(), "%zu:%s\n", n, files.names[n].c_str());
    std::fputs("[sections]\n", db.get());
    for (size_t n = 1; n < sections.names.size(); ++n)
        std::fprintf(db.get(), "%zu:%s\n", n, sections.names[n].c_str());
    if (std::fclose(db.release()) != 0) {
        err = "write error on " + dbName;
        return -1;
    }

    if (removeParts) {
        for (int r : parts) {
            std::remove(part(r).c_str());
            std::remove((part(r) + ".fdb").c_str());
        }
    }
    return merged;
}

}  // namespace vsktrace
