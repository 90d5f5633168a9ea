// vsktrace-merge BASE: joins the part files BASE.vsk.<rank> that a traced job left behind (it was
// killed or aborted before MPI_Finalize could merge them) into BASE.vsk and BASE.fdb.
#include <cstdio>
#include <cstring>
#include <string>

#include "Merge.h"
#include "VskVersion.h"

namespace {
// The caller picks the stream: stdout when help was asked for, stderr when the command line was
// wrong.
void usage(std::FILE* to, const char* self) {
    std::fprintf(to,
                 "Usage: %s [-k] <trace base>\n"
                 "Joins <base>.vsk.<rank> into <base>.vsk and <base>.fdb; -k keeps the parts.\n"
                 "Existing files are left alone when no parts are found.\n"
                 "--version prints the program's name and version.\n",
                 self);
}
}  // namespace

// Exits with 0 after a merge, help or version, 1 when the merge fails or finds no parts, and 2 for
// a bad command line.
int main(int argc, char** argv) {
    bool keep = false;
    std::string base;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            usage(stdout, argv[0]);
            return 0;
        }
        if (std::strcmp(a, "--version") == 0) {
            std::puts("vsktrace-merge " VSK_VERSION);
            return 0;
        }
        // A lone "-" doesn't count as an option and can become the base. An empty argument or a
        // second base ends in the usage text.
        if (std::strcmp(a, "-k") == 0) {
            keep = true;
        } else if (a[0] == '-' && a[1] != 0) {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], a);
            usage(stderr, argv[0]);
            return 2;
        } else if (base.empty() && a[0] != 0) {
            base = a;
        } else {
            usage(stderr, argv[0]);
            return 2;
        }
    }
    if (base.empty()) {
        usage(stderr, argv[0]);
        return 2;
    }
    // Accepts the trace file's name as well: "run.vsk" has 7 characters, is cut to 3 and becomes
    // "run". A bare ".vsk" stays as it is, since cutting it would leave an empty base.
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".vsk") == 0) base.resize(base.size() - 4);
    std::string err;
    // A negative result is a failure described in err, and 0 means no parts.
    int n = vsktrace::mergeParts(base, -1, !keep, err);
    if (n < 0) {
        std::fprintf(stderr, "%s: %s; merge them again with %s %s once the cause is removed\n", argv[0], err.c_str(),
                     argv[0], base.c_str());
        return 1;
    }
    if (n == 0) {
        std::fprintf(stderr, "%s: no part files %s.vsk.<rank> found; nothing changed\n", argv[0], base.c_str());
        return 1;
    }
    std::printf("%s.vsk: %d ranks\n", base.c_str(), n);
    return 0;
}
