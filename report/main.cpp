#include <cstdio>

#include "Report.h"

int main(int argc, char** argv) { return runReport(argc, argv, stdout, stderr); }
