// Writes small starting inputs for the fuzz targets: fuzz-seeds <trace dir> <appdb dir>.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "TraceWriter.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz-seeds <trace dir> <appdb dir>\n");
        return 2;
    }
    const std::filesystem::path traces = argv[1], dbs = argv[2];
    std::filesystem::create_directories(traces);
    std::filesystem::create_directories(dbs);
    const uint32_t a = TraceWriter::ipv4(10, 0, 0, 1), b = TraceWriter::ipv4(10, 0, 0, 2);

    std::vector<TraceWriter> seeds(4);
    // Two ranks exchanging messages, a collective and a split communicator.
    seeds[0].header(0, a).call(1, 10, 20).call(3, 30, 40, 1, 5, 100).commCall(33, 41, 42, 7, {0, 1});
    seeds[0].call(5, 50, 60, 0, 0, 8, 7).counter(3, 0x10002).section(2, 61).call(2, 70, 80);
    seeds[0].header(1, b).call(1, 15, 25).call(4, 35, 45, 0, 5, 100).commCall(33, 46, 47, 7, {0, 1});
    seeds[0].call(5, 55, 65, 0, 0, 8, 7).rawFull(36, 66, 67, 0, 0, 0, 7, {}).call(2, 75, 85);
    // Non-blocking calls with waits, short records and skipped records.
    seeds[1].header(2, a).shortCall(1, 1, 2).call(8, 3, 4, 3, 1, 64).shortCall(24, 5, 6).skip66().skip68();
    seeds[1].header(3, a).shortCall(1, 1, 2).call(9, 3, 4, 2, 1, 64).shortCall(25, 7, 8).counter(1, 1);
    // Reduce and gather to a root, repeated header.
    seeds[2].header(0, a).call(1, 1, 2).call(6, 3, 4, 0).call(13, 5, 6, 0).header(1, b).call(1, 1, 2);
    seeds[2].call(6, 3, 4, 0).call(14, 5, 6, 0).header(0, a).call(2, 9, 10);
    // A cut record.
    seeds[3].header(0, a).call(1, 1, 2).commCall(32, 3, 4, 9, {0, 1, 2}).cut(5);
    for (size_t i = 0; i < seeds.size(); ++i)
        if (!seeds[i].save((traces / ("seed" + std::to_string(i))).string())) return 1;

    const std::vector<std::string> texts = {
        "[files]\n1:solver.c\n2:io.c\n[sections]\n1:init_phase\n2:exchange\n",
        "[Sections]\r\n0:main\r\n4000000000:far\r\n\r\n[FILES\n 7:\ta.c b\n",
        "[files]\n3 : io.c\n",
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        std::FILE* f = std::fopen((dbs / ("seed" + std::to_string(i))).c_str(), "wb");
        if (!f) return 1;
        std::fputs(texts[i].c_str(), f);
        std::fclose(f);
    }
    return 0;
}
