// Fuzz target: any bytes as an application database, and as a trace name to derive one from.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCommon.h"
#include "TAppDb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name = scratchFile(data, size);
    TAppDb db;
    const int result = db.read(name);
    FUZZ_CHECK(result == 1 || result == 0 || result == -1 || result == -2);
    FUZZ_CHECK(result != 0);
    FUZZ_CHECK(db.sectionCount() >= 1);
    // Look up around every number the tables may hold, and past their ends.
    for (uint32_t n : {0u, 1u, 2u, 7u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        const std::string s = db.sectionName(n), f = db.fileName(n);
        if (n >= db.sectionCount() && db.sectionCount() != 0xFFFFFFFFu) FUZZ_CHECK(s.rfind("Unknown (", 0) == 0);
        if (n >= db.fileCount() && db.fileCount() != 0xFFFFFFFFu) FUZZ_CHECK(f == "Unknown");
        FUZZ_CHECK(s.size() <= size + 32 && f.size() <= size + 32);
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string viewer = TAppDb::viewerDbName(text), console = TAppDb::consoleDbName(text);
    FUZZ_CHECK(viewer.empty() || viewer.size() <= size + 4);
    FUZZ_CHECK(console.size() == size + 4 || console.size() == size);
    return 0;
}
