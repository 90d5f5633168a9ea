#include <csignal>
#include <cstdio>
#include <cstring>

#include "LineWriter.h"
#include "Report.h"

int main(int argc, char** argv) {
    // A closed output pipe must not end the run: the reports write on to the end.
    std::signal(SIGPIPE, SIG_IGN);
    int status = runReport(argc, argv, stdout, stderr);
    // Output lost on the way (full disk, closed pipe) is told once, after the last report.
    if (const int e = LineWriter::takeWriteError(stdout)) {
        std::fprintf(stderr, "Error: cannot write the output: %s\n", std::strerror(e));
        std::fflush(stderr);
        if (status == 0) status = 1;
    }
    return status;
}
