// OTF2 archive -> .vsk file and its application database: the importer's records written out.
#include <cstdio>
#include <string>
#include <vector>

#include "Otf2Convert.h"
#include "Otf2Import.h"

namespace vsk {

namespace {

// Writes the pieces back to back, so the file is their plain concatenation.
bool writeFile(const std::string& name, const std::vector<std::vector<char>>& pieces) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    // After one short write ok stays false and later pieces are skipped; an empty piece counts as
    // written.
    for (const auto& p : pieces) ok = ok && (p.empty() || std::fwrite(p.data(), 1, p.size(), f) == p.size());
    // fclose comes first in the condition so the file is closed even after a failed write, and a
    // failed final flush also gives false.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int convertOtf2ToVsk(const std::string& anchor, const std::string& vskName, const std::string& fdbName,
                     unsigned threads) {
    Otf2ImportResult archive;
    if (!importOtf2(anchor, archive, threads)) return 0;
    if (!writeFile(vskName, archive.pieces)) {
        std::fprintf(stderr, "Can't write file %s\n", vskName.c_str());
        return 0;
    }
    // Without a name or a database this step is skipped and the result is still 1.
    if (!fdbName.empty() && archive.hasDatabase &&
        !writeFile(fdbName, {std::vector<char>(archive.database.begin(), archive.database.end())})) {
        std::fprintf(stderr, "Can't write file %s\n", fdbName.c_str());
        return 0;
    }
    return 1;
}

}  // namespace vsk
