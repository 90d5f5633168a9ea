#pragma once
// Writes fixtures to temporary files and loads them, capturing what the model prints.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "TTrace.h"
#include "TraceWriter.h"

inline std::string tempPath(const std::string& suffix) {
    static std::atomic<int> counter{0};
    return testing::TempDir() + "model_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + suffix;
}

inline std::string writeFile(const std::string& bytes, const std::string& suffix = ".vsk") {
    const std::string path = tempPath(suffix);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    return path;
}

struct LoadResult {
    int result = -99;
    std::string err;
};

// Reads the writer's bytes as a trace file into t.
inline LoadResult load(TTrace& t, const TraceWriter& w, bool links = true) {
    const std::string path = writeFile(w.bytes());
    LoadResult r;
    testing::internal::CaptureStderr();
    r.result = t.readTrace(path, links);
    r.err = testing::internal::GetCapturedStderr();
    std::remove(path.c_str());
    return r;
}
