#pragma once
// Shared by the fuzz targets: inputs go to an in-memory file, since the readers take file names.
#include <cstddef>
#include <cstdint>
#include <string>

// Replaces the contents of the target's scratch file and returns its name.
std::string scratchFile(const uint8_t* data, size_t size);

// Sends the model's diagnostics to /dev/null while alive, unless VSK_FUZZ_VERBOSE is set
// (used to show the report of a crashing input).
class QuietStreams {
public:
    QuietStreams();
    ~QuietStreams();
    QuietStreams(const QuietStreams&) = delete;
    QuietStreams& operator=(const QuietStreams&) = delete;

private:
    int savedOut_ = -1, savedErr_ = -1;
};

// Stops the run as a crash would, so that the fuzzer keeps the input.
[[noreturn]] void fuzzFail(const char* what);
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzzFail(#cond))
