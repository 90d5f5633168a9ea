/*
 * Loads a trace on one worker thread and frees closed traces on another. run reports progress
 * through atomics, stores the results and sets finished_ last, then queues the finished signal to
 * the loader's own thread, where takeTrace moves the trace out. TraceDisposer starts its thread
 * with the first trace and empties its queue in batches.
 */
#include "TraceLoader.h"

#include <new>
#include <system_error>

#include "ConsoleCapture.h"
#include "TTrace.h"
#include "TraceLoading.h"

TraceLoader::TraceLoader(Load load, QObject* parent) : QObject(parent), load_(std::move(load)) {}

TraceLoader::~TraceLoader() {
    cancel();
    wait();
}

void TraceLoader::start() {
    // One loader runs one load; the second test also covers a load that ran without a thread.
    if (thread_.joinable() || isFinished()) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        run();  // no thread to be had: load here, the window waits
    }
}

void TraceLoader::cancel() { cancel_.store(true, std::memory_order_relaxed); }

void TraceLoader::wait() {
    if (thread_.joinable()) thread_.join();
}

std::unique_ptr<TTrace> TraceLoader::takeTrace() { return std::move(trace_); }

void TraceLoader::run() {
    vsk::setLoadProgress([this](uint64_t done, uint64_t total) {
        total_.store(total, std::memory_order_relaxed);
        done_.store(done, std::memory_order_relaxed);
        return !cancel_.load(std::memory_order_relaxed);
    });
    {
        ConsoleCapture capture;
        try {
            trace_ = load_();
        } catch (const std::bad_alloc&) {
            trace_.reset();
            outOfMemory_ = true;
        }
        console_ = capture.finish();
    }
    // The hook captures this, so it must be gone before the loader can be destroyed.
    vsk::setLoadProgress({});
    if (isCancelled()) trace_.reset();  // freed here rather than on the window's thread
    // Pairs with the acquire in isFinished: whoever reads true also sees the trace, console text
    // and memory flag.
    finished_.store(true, std::memory_order_release);
    QMetaObject::invokeMethod(
        this, [this] { emit finished(); }, Qt::QueuedConnection);
}

TraceDisposer::~TraceDisposer() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void TraceDisposer::dispose(std::unique_ptr<TTrace> trace) {
    if (!trace) return;
    std::unique_lock<std::mutex> hold(lock_);
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            hold.unlock();
            trace.reset();  // no thread to be had: freed here
            return;
        }
    }
    waiting_.push_back(std::move(trace));
    hold.unlock();
    wake_.notify_one();
}

void TraceDisposer::run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stop_ || !waiting_.empty(); });
        // Tests the queue, not stop_, so traces still waiting at shutdown are freed first.
        if (waiting_.empty()) return;  // stopped, nothing left
        std::vector<std::unique_ptr<TTrace>> now;
        now.swap(waiting_);
        // Freed without the lock, so dispose does not wait behind a large trace.
        hold.unlock();
        now.clear();
        hold.lock();
    }
}
