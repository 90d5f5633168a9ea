#pragma once
// The console analyzer as a callable: runs one command line, writing the reports and findings
// to `out` and the usage, option errors and section error to `err`. Returns the exit status.
#include <cstdio>

int runReport(int argc, char** argv, std::FILE* out, std::FILE* err);
