#include <csignal>
#include <cstdio>

#include "Report.h"

int main(int argc, char** argv) {
    // A closed output pipe must not end the run: the reports write on and the exit status stays.
    std::signal(SIGPIPE, SIG_IGN);
    return runReport(argc, argv, stdout, stderr);
}
