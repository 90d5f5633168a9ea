// bench-load: loads a trace the way both programs do (records, links, clock alignment) and
// prints the elapsed time and the peak resident memory of the process.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "TTrace.h"

namespace {

// Peak resident set size in bytes (VmHWM), 0 when unknown.
unsigned long long peakRss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")) {
        std::fprintf(stderr,
                     "usage: bench-load TRACE.vsk\n"
                     "Prints: seconds=<load time> peak_rss=<bytes> processes=<n> calls=<n> result=<readTrace>\n");
        return 2;
    }
    const unsigned long long before = peakRss();
    TTrace trace;
    auto t0 = std::chrono::steady_clock::now();
    int result = trace.readTrace(argv[1], true);
    auto t1 = std::chrono::steady_clock::now();
    unsigned long long calls = 0, links = 0;
    for (const auto& p : trace.processes) {
        calls += p->calls.size();
        links += p->links.size();
    }
    std::printf("seconds=%.6f peak_rss=%llu start_rss=%llu processes=%u calls=%llu links=%llu result=%d\n",
                std::chrono::duration<double>(t1 - t0).count(), peakRss(), before, trace.processCount(), calls, links,
                result);
    return result == 1 ? 0 : 1;
}
