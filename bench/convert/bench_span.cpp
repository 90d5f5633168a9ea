// Prints the time span of a trace on the aligned time line and its number of calls:
// "start=S end=E calls=N" (microseconds), for the conversion benchmark.
#include <cstdio>

#include "TTrace.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench-convert-span TRACE\n");
        return 1;
    }
    TTrace trace;
    if (trace.readTrace(argv[1], true) == 0) return 1;
    unsigned long long calls = 0;
    for (const auto& p : trace.processes) calls += p->calls.size();
    std::printf("start=%lld end=%lld calls=%llu\n", static_cast<long long>(trace.startTime()),
                static_cast<long long>(trace.endTime()), calls);
    return 0;
}
