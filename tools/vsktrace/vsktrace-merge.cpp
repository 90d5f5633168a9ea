// vsktrace-merge BASE: joins the part files BASE.vsk.<rank> that a traced job left behind (it was
// killed or aborted before MPI_Finalize could merge them) into BASE.vsk and BASE.fdb.
#include <cstdio>
#include <cstring>
#include <string>

#include "Merge.h"

int main(int argc, char** argv) {
    bool keep = false;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "-k") == 0) {
        keep = true;
        ++arg;
    }
    if (argc != arg + 1) {
        std::fprintf(stderr, "Usage: %s [-k] <trace base>\n"
                             "Joins <base>.vsk.<rank> into <base>.vsk and <base>.fdb; -k keeps the parts.\n",
                     argv[0]);
        return 1;
    }
    std::string base = argv[arg];
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".vsk") == 0) base.resize(base.size() - 4);
    std::string err;
    int n = vsktrace::mergeParts(base, -1, !keep, err);
    if (n < 0) {
        std::fprintf(stderr, "%s: %s\n", argv[0], err.c_str());
        return 1;
    }
    if (n == 0) {
        std::fprintf(stderr, "%s: no part files %s.vsk.<rank> found\n", argv[0], base.c_str());
        return 1;
    }
    std::printf("%s.vsk: %d ranks\n", base.c_str(), n);
    return 0;
}
