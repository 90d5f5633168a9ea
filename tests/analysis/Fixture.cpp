/*
 * Saves each trace under the next number as its name, so that one test can hold several files, and
 * loads traces with their stderr output captured and dropped.
 */
#include "Fixture.h"

#include <gtest/gtest.h>

#include "ReportRun.h"

std::string saveTrace(const TraceWriter& w, const std::string& db) {
    static int counter = 0;
    std::string name = std::to_string(counter++);
    name += ".vsk";
    return writeTrace(name, w, db);
}

std::unique_ptr<TTrace> loadTrace(const TraceWriter& w) {
    auto t = std::make_unique<TTrace>();
    const std::string path = saveTrace(w);
    testing::internal::CaptureStderr();
    EXPECT_EQ(t->readTrace(path, true), 1);
    testing::internal::GetCapturedStderr();
    return t;
}
