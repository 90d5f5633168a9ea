// bench-formats FILE [RUNS] [OUT]: trace-report with all six reports in --format json and csv
// against the text output, in one run. The formats take turns (text, json, csv, text, ...) so
// that every ratio compares neighbouring runs; each run writes its output to the file OUT
// (default FILE.bench-out, truncated every run). Prints every run's seconds and output bytes,
// then per format the best and median time and the best and median of the per-round ratios to
// the text output's time. With --compare BASE after the runs, also the comparison's cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Report.h"

namespace {

struct Run {
    double seconds = 0;
    long bytes = 0;
    int status = 0;
};

Run runOnce(std::vector<std::string> args, const std::string& outName) {
    args.insert(args.begin(), "trace-report");
    std::vector<char*> av;
    for (std::string& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    std::FILE* out = std::fopen(outName.c_str(), "w");
    std::FILE* err = std::fopen("/dev/null", "w");
    if (!out || !err) {
        std::fprintf(stderr, "cannot open %s\n", outName.c_str());
        std::exit(1);
    }
    Run r;
    const auto t0 = std::chrono::steady_clock::now();
    r.status = runReport(static_cast<int>(args.size()), av.data(), out, err);
    std::fflush(out);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.bytes = std::ftell(out);
    std::fclose(out);
    std::fclose(err);
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench-formats FILE [RUNS] [OUT] [--compare BASE]\n");
        return 1;
    }
    const std::string file = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string outName = argc > 3 ? argv[3] : file + ".bench-out";
    const std::string base = argc > 5 && std::string(argv[4]) == "--compare" ? argv[5] : "";
    const std::vector<std::string> all{"-t", "-s", "-p", "-c", "-b", "-f"};

    struct Variant {
        Variant(const char* n, std::vector<std::string> e) : name(n), extra(std::move(e)) {}
        const char* name;
        std::vector<std::string> extra;
        std::vector<double> times, ratios;
        long bytes = 0;
    };
    std::vector<Variant> variants;
    variants.emplace_back("text", std::vector<std::string>{});
    variants.emplace_back("json", std::vector<std::string>{"--format", "json"});
    variants.emplace_back("csv", std::vector<std::string>{"--format", "csv"});
    if (!base.empty()) {
        variants.emplace_back("text+compare", std::vector<std::string>{"--compare", base});
        variants.emplace_back("json+compare", std::vector<std::string>{"--format", "json", "--compare", base});
    }
    runOnce({"-b", file}, outName);  // warms the page cache
    for (int i = 0; i < runs; ++i) {
        double text = 0;
        for (Variant& v : variants) {
            std::vector<std::string> args = v.extra;
            args.insert(args.end(), all.begin(), all.end());
            args.push_back(file);
            const Run r = runOnce(args, outName);
            if (r.status != 0) std::fprintf(stderr, "%s: status %d\n", v.name, r.status);
            if (&v == &variants[0]) text = r.seconds;
            v.times.push_back(r.seconds);
            v.ratios.push_back(r.seconds / text);
            v.bytes = r.bytes;
            std::printf("run %d %-13s %.3f s  %ld bytes\n", i + 1, v.name, r.seconds, r.bytes);
        }
    }
    std::printf("\n%-13s %9s %9s %12s %12s %12s\n", "format", "best_s", "median_s", "ratio_best", "ratio_median",
                "bytes");
    for (const Variant& v : variants)
        std::printf("%-13s %9.3f %9.3f %12.3f %12.3f %12ld\n", v.name, best(v.times), median(v.times), best(v.ratios),
                    median(v.ratios), v.bytes);
    const Variant& json = variants[1];
    std::printf("\njson / text (target <= 1.2): best %.3f, median %.3f: %s\n", best(json.ratios), median(json.ratios),
                median(json.ratios) <= 1.2 ? "met" : "MISSED");
    std::remove(outName.c_str());
    return 0;
}
