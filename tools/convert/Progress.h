#pragma once
// A progress line on standard error for work that takes more than a second: the stage, and how
// much of it is done where that is known ("1.2 G of 3.4 G bytes"). A watcher thread redraws the
// line a few times a second; nothing is printed for stages that end within the first second.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

class Progress {
public:
    // quiet: print nothing at all.
    Progress(std::FILE* err, bool quiet);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // A new stage: its name, the total (0: unknown) and the unit of the counts ("bytes", "calls").
    // counted = false: the work is not counted as it goes; the line shows the total alone.
    void stage(const std::string& name, uint64_t total, const char* unit, bool counted = true);
    void advance(uint64_t n) { done_.fetch_add(n, std::memory_order_relaxed); }
    void set(uint64_t n) { done_.store(n, std::memory_order_relaxed); }
    // Ends the line if one was drawn.
    void finish();

private:
    void watch();
    void draw();

    std::FILE* err_;
    bool quiet_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::string name_;
    const char* unit_ = "";
    uint64_t total_ = 0;
    bool counted_ = true;
    std::atomic<uint64_t> done_{0};
    int64_t startedMs_ = 0;  // of the whole run: the line appears once the run is a second old
    bool drawn_ = false;
    size_t width_ = 0;
    std::thread watcher_;
};
