// The OTF2 conversions on the command line, for the tests and benchmarks: IN OUT, the direction
// by the names (.vsk -> .otf2 or .otf2 -> .vsk). The database goes with the trace under the
// name trace-report derives.
#include <cstdio>
#include <string>

#include "Otf2Convert.h"
#include "TAppDb.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.vsk OUT.otf2 | IN.otf2 OUT.vsk\n", argv[0]);
        return 2;
    }
    const std::string in = argv[1], out = argv[2];
    if (out.ends_with(".otf2")) return vsk::convertVskToOtf2(in, TAppDb::consoleDbName(in), out) ? 0 : 1;
    return vsk::convertOtf2ToVsk(in, out, TAppDb::consoleDbName(out)) ? 0 : 1;
}
