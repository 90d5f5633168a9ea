#pragma once
// One trace load on a worker thread: the load function runs there with the model's progress hook
// set, while the console's output is copied for the window (ConsoleCapture). The window polls the
// bytes read, may cancel, and takes the finished trace over as a whole: no view ever sees it
// while it is being built. Only one load runs at a time (the console copy is process-wide).
// TraceDisposer, below, frees the traces the window has closed.
#include <QByteArray>
#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TTrace;

class TraceLoader : public QObject {
    Q_OBJECT
public:
    using Load = std::function<std::unique_ptr<TTrace>()>;

    explicit TraceLoader(Load load, QObject* parent = nullptr);
    // Cancels a load that still runs and waits for its thread.
    ~TraceLoader() override;

    void start();
    // The model stops at its next check (within milliseconds while it reads the file); the
    // trace it was building is freed on the worker thread.
    void cancel();
    // Waits until the worker thread has ended.
    void wait();

    bool isFinished() const { return finished_.load(std::memory_order_acquire); }
    bool isCancelled() const { return cancel_.load(std::memory_order_relaxed); }
    uint64_t bytesDone() const { return done_.load(std::memory_order_relaxed); }
    uint64_t bytesTotal() const { return total_.load(std::memory_order_relaxed); }

    // After finished(): the trace (null when cancelled or out of memory), whether the load ran
    // out of memory, and what the console got meanwhile.
    std::unique_ptr<TTrace> takeTrace();
    bool outOfMemory() const { return outOfMemory_; }
    QByteArray consoleText() const { return console_; }

signals:
    // Emitted on the loader's own thread once the worker is done.
    void finished();

private:
    void run();

    Load load_;
    std::thread thread_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> done_{0}, total_{0};
    // Written by the worker before finished_ is set, read by the window after.
    std::unique_ptr<TTrace> trace_;
    bool outOfMemory_ = false;
    QByteArray console_;
};

// Frees closed traces on a thread of its own, in the order they were closed: a large trace takes
// a while to give back its memory, and the window goes on meanwhile.
class TraceDisposer {
public:
    TraceDisposer() = default;
    // Frees what is still waiting, then ends the thread.
    ~TraceDisposer();
    TraceDisposer(const TraceDisposer&) = delete;
    TraceDisposer& operator=(const TraceDisposer&) = delete;

    void dispose(std::unique_ptr<TTrace> trace);

private:
    void run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<std::unique_ptr<TTrace>> waiting_;
    bool stop_ = false;
    std::thread thread_;
};
