/*
 * Turns a TraceWriter into files on disk and runs the analyzer on them inside the test process.
 * writeTrace() stores a trace through writeFile() in the folder that scratchDir() gives the
 * running test, and the returned path goes to runArgs() among the arguments. Both output streams
 * of the run are temporary files, read back as strings once runReport() has returned.
 */
#include "ReportRun.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "Report.h"

namespace {

// Takes over the stream and closes it. The rewind is needed because the position is at the end
// after the report has written.
std::string slurp(std::FILE* f) {
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

}  // namespace

std::string scratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    for (char& c : name)
        if (c == '/') c = '_';
    // One directory per test and process: runs of the same test from several builds at once
    // must not share files.
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / "report-tests" / std::to_string(getpid()) / name;
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::string writeFile(const std::string& name, const std::string& bytes) {
    const std::string path = scratchDir() + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

std::string writeTrace(const std::string& name, const TraceWriter& w, const std::string& db) {
    const std::string path = writeFile(name, w.bytes());
    if (!db.empty()) {
        // "run.vsk" gives run.fdb; a name without that ending is kept whole as the stem.
        std::string stem = name;
        if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".vsk") == 0) stem.resize(stem.size() - 4);
        writeFile(stem + ".fdb", db);
    }
    return path;
}

ReportResult runArgs(const std::vector<std::string>& args) {
    std::vector<std::string> all{"trace-report"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ReportResult r;
    r.status = runReport(static_cast<int>(all.size()), argv.data(), out, err);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}
