#pragma once
// Source-file and section names by number, read from the application database (.fdb).
#include <cstdint>
#include <string>
#include <vector>

class TAppDb {
public:
    // 1 read completely, 0 cannot open, -1 / -2 format errors (entries read before stay).
    int read(const std::string& name);
    std::string sectionName(uint32_t n) const;  // "Unknown (n)" past the end
    std::string fileName(uint32_t n) const;     // "Unknown" past the end

    // Number of entries of each table (largest mentioned number + 1), capped at 0xFFFFFFFF.
    uint32_t sectionCount() const { return cap(sectionCount64_); }
    uint32_t fileCount() const { return cap(fileCount64_); }

    // Name of the database the viewer reads for a trace; empty when none can be derived.
    static std::string viewerDbName(const std::string& traceName);
    // Name trace-report derives when -a is not given.
    static std::string consoleDbName(const std::string& traceName);

private:
    // Sparse storage: a huge entry number costs nothing beyond that entry.
    std::vector<std::pair<uint32_t, std::string>> sections_, files_;  // sorted by number
    // Entry 0xFFFFFFFF makes a table of 2^32 entries, so the counts need more than 32 bits.
    uint64_t sectionCount64_ = 0, fileCount64_ = 0;
    static uint32_t cap(uint64_t n) { return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n); }
};
