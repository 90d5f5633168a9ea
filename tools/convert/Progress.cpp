/*
 * Keeps one status line up to date by rewriting it in place with a carriage return. The working
 * threads only store into the atomic done_, while the watcher thread wakes, reads it and draws.
 * Everything else that stage, finish and draw share is guarded by lock_.
 */
#include "Progress.h"

#include <chrono>

namespace {

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// 1234567 -> "1.2 M"; below 10 000 the number itself.
std::string amount(uint64_t v) {
    static const char* const units[] = {"", " k", " M", " G", " T"};
    if (v < 10000) return std::to_string(v);
    double d = static_cast<double>(v);
    int u = 0;
    // Stops at the last unit, so 5e15 reads "5000.0 T".
    while (d >= 1000.0 && u < 4) {
        d /= 1000.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f%s", d, units[u]);
    return buf;
}

}  // namespace

Progress::Progress(std::FILE* err, bool quiet) : err_(err), quiet_(quiet), startedMs_(nowMs()) {
    if (!quiet_) watcher_ = std::thread([this] { watch(); });
}

Progress::~Progress() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    // The join must come without the lock, which the watcher needs to leave its wait, and before
    // finish, so that nothing is drawn after the closing newline.
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    finish();
}

void Progress::stage(const std::string& name, uint64_t total, const char* unit, bool counted) {
    std::lock_guard<std::mutex> hold(lock_);
    name_ = name;
    total_ = total;
    unit_ = unit;
    counted_ = counted;
    done_.store(0, std::memory_order_relaxed);
    if (drawn_) draw();
}

void Progress::finish() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!drawn_) return;
    std::fputc('\n', err_);
    std::fflush(err_);
    drawn_ = false;
    width_ = 0;
}

void Progress::watch() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
        // The wait releases the lock, so stage can get in between redraws; an early wake-up only
        // draws sooner.
        wake_.wait_for(hold, std::chrono::milliseconds(250));
        if (stop_) break;
        if (nowMs() - startedMs_ >= 1000 && !name_.empty()) draw();
    }
}

// Called with the lock held.
void Progress::draw() {
    std::string line = "trace-convert: " + name_;
    const uint64_t done = done_.load(std::memory_order_relaxed);
    if (total_ && !counted_) {
        line += " (" + amount(total_) + " " + unit_ + ")";
    } else if (total_) {
        const uint64_t shown = done < total_ ? done : total_;
        line += ": " + amount(shown) + " of " + amount(total_) + " " + unit_;
        line += " (" + std::to_string(static_cast<unsigned>(shown * 100 / total_)) + " %)";
    } else if (done) {
        line += ": " + amount(done) + " " + unit_;
    }
    const size_t width = line.size();
    // After a line of 50 characters, one of 42 gets 8 blanks. width_ keeps the 42, since the
    // blanks have already cleared the rest.
    if (width < width_) line.append(width_ - width, ' ');  // blank out the rest of a longer line
    width_ = width;
    std::fprintf(err_, "\r%s", line.c_str());
    std::fflush(err_);
    drawn_ = true;
}
