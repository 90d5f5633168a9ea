// Stand-in for libFuzzer where it is not available: runs the target over the given files and
// directories, then over random inputs (fresh bytes and mutations of those files) until
// -max_total_time seconds have passed. Takes libFuzzer-style options and ignores the others.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void run(const std::vector<uint8_t>& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

}  // namespace

int main(int argc, char** argv) {
    // Stays 0 without -max_total_time, so the loop below ends at once and only the given files are
    // run.
    double seconds = 0;
    size_t maxLen = 4096;
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    std::vector<std::vector<uint8_t>> corpus;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // rfind with position 0 matches only at the start of the argument; 16 is the length of the
        // option text, so atof sees just the number.
        if (a.rfind("-max_total_time=", 0) == 0) {
            seconds = std::atof(a.c_str() + 16);
        } else if (a.rfind("-max_len=", 0) == 0) {
            maxLen = static_cast<size_t>(std::atol(a.c_str() + 9));
        } else if (a.rfind("-seed=", 0) == 0) {
            seed = static_cast<unsigned>(std::atol(a.c_str() + 6));
        } else if (!a.empty() && a[0] == '-') {
            continue;
        } else if (std::filesystem::is_directory(a)) {
            // Takes only the regular files directly inside the directory; subdirectories are not
            // entered.
            for (const auto& e : std::filesystem::directory_iterator(a))
                if (e.is_regular_file()) corpus.push_back(readFile(e.path()));
        } else {
            corpus.push_back(readFile(a));
        }
    }
    // The files run whole, without the maxLen limit, and before the clock starts, so they use up
    // none of the given seconds.
    for (const auto& input : corpus) run(input);
    // Printed before the random phase because a failed check aborts the process; the seed is
    // needed to repeat the same sequence of inputs.
    std::fprintf(stderr, "fuzz driver: %zu inputs from files, random inputs with -seed=%u\n", corpus.size(), seed);

    std::mt19937 rng(seed);
    const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    std::vector<uint8_t> input;
    while (std::chrono::steady_clock::now() < stop) {
        // About one input in four is fresh bytes, and all of them are when no file was given,
        // which also keeps the modulo by corpus.size() below away from zero.
        if (corpus.empty() || rng() % 4 == 0) {
            // The + 1 makes both the empty input and one of exactly maxLen bytes possible.
            input.resize(rng() % (maxLen + 1));
            for (auto& b : input) b = static_cast<uint8_t>(rng());
        } else {
            input = corpus[rng() % corpus.size()];
            const unsigned edits = 1 + rng() % 8;
            // One to eight edits, each working on the result of the one before. A cut at 0 empties
            // the input, and the loop must then stop, since the next position is taken modulo the
            // size.
            for (unsigned e = 0; e < edits && !input.empty(); ++e) {
                const size_t at = rng() % input.size();
                switch (rng() % 4) {
                case 0: input[at] = static_cast<uint8_t>(rng()); break;
                case 1: input.resize(at); break;
                // Inserts before an existing byte, so the last byte stays last.
                case 2:
                    input.insert(input.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(rng()));
                    break;
                default: input[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
                }
            }
            // Insertions, or a file that was longer to begin with, can exceed the limit.
            if (input.size() > maxLen) input.resize(maxLen);
        }
        run(input);
        ++runs;
    }
    std::fprintf(stderr, "fuzz driver: %llu random inputs, no failure\n", static_cast<unsigned long long>(runs));
    return 0;
}
