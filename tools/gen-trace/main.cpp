// gen-trace: writes a synthetic trace (BASE.vsk) and its application database (BASE.fdb).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TraceGenerator.h"
#include "VskVersion.h"

namespace {

// The defaults quoted here are copies of the initial values in GenOptions and of the base name in
// main, so they have to be changed together.
const char* const USAGE =
    "Usage: gen-trace [options]\n"
    "Writes a synthetic MPI job trace BASE.vsk and its application database BASE.fdb.\n"
    "The same options and seed always give the same files.\n"
    "\n"
    "  -n, --ranks N        number of ranks (default 8)\n"
    "  -m, --nodes M        number of nodes; ranks are spread over them in blocks, each node\n"
    "                       has its own IPv4 address and clock offset (default 2)\n"
    "  -s, --seed S         seed of the simulation (default 1)\n"
    "  -r, --records R      aim at about R records (default 20000)\n"
    "  -b, --bytes B        aim at about B bytes; suffixes K, M, G multiply by 1024, 1024^2, 1024^3\n"
    "  -i, --iterations I   run exactly I solver iterations (overrides -r and -b)\n"
    "  -o, --output BASE    output base name (default \"trace\"; a trailing .vsk is dropped)\n"
    "      --chunk B        bytes buffered before the per-rank chunks are written (default 8M)\n"
    "      --leak-comm      fault: the first row communicator is never freed\n"
    "      --drop-recv      fault: rank 1 loses the record of its first blocking receive\n"
    "      --unfinished     fault: the last rank's MPI_Finalize never completes\n"
    "      --new-kinds      every iteration also makes a rootless collective, a non-blocking\n"
    "                       collective and its completion, an MPI_Sendrecv(_replace) ring shift\n"
    "                       and a matched probe, cycling through all their kinds\n"
    "  -q, --quiet          print nothing on success\n"
    "  -h, --help           print this help\n"
    "      --version        print the program's name and version\n"
    "\n"
    "Each rank runs MPI_Init, a setup section (a row communicator made with MPI_Comm_split,\n"
    "a broadcast), then iterations of a halo exchange (MPI_Isend/MPI_Irecv with their waits,\n"
    "blocking MPI_Send/MPI_Recv between neighbour pairs) and a collective (MPI_Bcast, MPI_Reduce,\n"
    "MPI_Scatter, MPI_Gather, MPI_Scatterv, MPI_Gatherv in turn, with moving roots, on the world,\n"
    "the row or a column communicator; column communicators are split and freed every quarter\n"
    "of the run), and a teardown section (counters, MPI_Comm_free, a reduction, MPI_Finalize).\n"
    "Records of a rank are written in chunks, each behind a repeated process header.\n";

// Parses a decimal count and writes out only on success. With suffixes allowed, "2K" gives 2048,
// while "2KB" fails because nothing may follow the letter.
bool parseCount(const char* text, uint64_t& out, bool suffixes) {
    // strtoull reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // end == text means there were no digits at all. The minus sign is refused here because
    // strtoull accepts it and returns the negated value as a huge unsigned number.
    if (end == text || errno || *text == '-') return false;
    uint64_t mul = 1;
    if (suffixes && *end) {
        switch (*end) {
        case 'k':
        case 'K': mul = 1ull << 10; break;
        case 'm':
        case 'M': mul = 1ull << 20; break;
        case 'g':
        case 'G': mul = 1ull << 30; break;
        default: return false;
        }
        ++end;
    }
    if (*end) return false;
    out = v * mul;
    return true;
}

// Prints the message with a hint and returns the exit status, so callers can write return
// fail(...).
int fail(const std::string& msg) {
    std::fprintf(stderr, "gen-trace: %s\n%s", msg.c_str(), "Try gen-trace --help\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    GenOptions opt;
    std::string base = "trace";
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Reads the argument after the current option and advances i past it, so the loop does not
        // take it for an option. It fails if there is none, if it does not parse or if it exceeds
        // max. out may already be changed by then, which is harmless because the callers exit on
        // failure.
        auto value = [&](uint64_t& out, bool suffixes, uint64_t max) {
            if (i + 1 >= argc) return false;
            return parseCount(argv[++i], out, suffixes) && out <= max;
        };
        uint64_t v = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--version") {
            std::puts("gen-trace " VSK_VERSION);
            return 0;
        } else if (a == "-n" || a == "--ranks") {
            if (!value(v, false, 1u << 24) || v == 0) return fail("--ranks takes a number from 1 to 16777216");
            opt.ranks = uint32_t(v);
        } else if (a == "-m" || a == "--nodes") {
            if (!value(v, false, 1u << 24) || v == 0) return fail("--nodes takes a number from 1 to 16777216");
            opt.nodes = uint32_t(v);
        } else if (a == "-s" || a == "--seed") {
            if (!value(v, false, UINT64_MAX)) return fail("--seed takes a number");
            opt.seed = v;
        } else if (a == "-r" || a == "--records") {
            // Zero is refused because GenOptions uses 0 for "not set"; the same holds for --bytes
            // and --iterations.
            if (!value(v, true, UINT64_MAX) || v == 0) return fail("--records takes a positive number");
            opt.targetRecords = v;
        } else if (a == "-b" || a == "--bytes") {
            if (!value(v, true, UINT64_MAX) || v == 0) return fail("--bytes takes a positive size");
            opt.targetBytes = v;
        } else if (a == "-i" || a == "--iterations") {
            // The upper limit equals the top of the search range in iterationsFor.
            if (!value(v, false, 1u << 30) || v == 0) return fail("--iterations takes a number from 1 to 2^30");
            opt.iterations = uint32_t(v);
        } else if (a == "--chunk") {
            // Zero is accepted here and makes the generator flush after the setup and after each
            // iteration.
            if (!value(v, true, UINT64_MAX)) return fail("--chunk takes a size");
            opt.chunkBytes = v;
        } else if (a == "-o" || a == "--output") {
            if (i + 1 >= argc) return fail("--output takes a base name");
            base = argv[++i];
        } else if (a == "--leak-comm") {
            opt.leakComm = true;
        } else if (a == "--drop-recv") {
            opt.dropRecv = true;
        } else if (a == "--unfinished") {
            opt.unfinished = true;
        } else if (a == "--new-kinds") {
            opt.newKinds = true;
        } else if (a == "-q" || a == "--quiet") {
            quiet = true;
        } else {
            return fail("unknown option " + a);
        }
    }
    // Checked after the loop so that the order of the options does not matter.
    if (opt.targetRecords && opt.targetBytes) return fail("give --records or --bytes, not both");
    // "run.vsk" becomes "run", so the outputs are run.vsk and run.fdb. A name that is just ".vsk"
    // is kept, since stripping it would leave nothing.
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".vsk") == 0) base.resize(base.size() - 4);
    if (base.empty()) return fail("empty output name");

    const std::string vsk = base + ".vsk", fdb = base + ".fdb";
    std::FILE* out = std::fopen(vsk.c_str(), "wb");
    if (!out) return fail("cannot write " + vsk + ": " + std::strerror(errno));
    // Large writes: the chunks of one flush reach the file together, in big page-cache folios.
    std::vector<char> outBuffer(8u << 20);
    // Has to come before the first write to the stream. The buffer belongs to the stream until
    // fclose, so the vector must live at least that long.
    std::setvbuf(out, outBuffer.data(), _IOFBF, outBuffer.size());
    GenStats stats;
    bool ok = generateTrace(opt, out, stats);
    // fclose stands first so that the stream is closed even after a failed run. It also writes out
    // what is still buffered, so a full disk may show up only here.
    ok = std::fclose(out) == 0 && ok;
    if (!ok) return fail("write error on " + vsk);

    // The database is written after the trace has succeeded, so a failed trace leaves no new
    // database next to it.
    std::FILE* db = std::fopen(fdb.c_str(), "w");
    if (!db) return fail("cannot write " + fdb + ": " + std::strerror(errno));
    const std::string text = generatedAppDb();
    ok = std::fwrite(text.data(), 1, text.size(), db) == text.size();
    ok = std::fclose(db) == 0 && ok;
    if (!ok) return fail("write error on " + fdb);

    // The node count is limited to the rank count, as the generator does: 4 ranks on 10 nodes are
    // reported as 4 nodes.
    if (!quiet)
        std::printf("%s: %llu bytes, %llu records, %u ranks on %u nodes, %u iterations; %s\n", vsk.c_str(),
                    (unsigned long long)stats.bytes, (unsigned long long)stats.records, opt.ranks,
                    opt.nodes < opt.ranks ? opt.nodes : opt.ranks, stats.iterations, fdb.c_str());
    return 0;
}
