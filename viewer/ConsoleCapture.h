#pragma once
// Keeps a copy of what the process writes to its standard output and standard error while it
// lives, passing every byte on to where the streams went before: the loader's own messages reach
// the terminal unchanged and can be shown in the window as well. The streams are the process's,
// so whatever another thread writes meanwhile is kept too.
#include <QByteArray>
#include <mutex>
#include <thread>

class ConsoleCapture {
public:
    // At most this many bytes are kept; everything still reaches the terminal.
    static constexpr qsizetype kKeep = qsizetype{1} << 20;

    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // Puts the streams back and returns what was written to either of them, in arrival order.
    QByteArray finish();

private:
    struct Stream {
        int fd = -1;         // 1 or 2
        int saved = -1;      // where it went before
        int readEnd = -1;    // of the pipe that stands in for it
        std::thread reader;  // copies the pipe to the saved stream and to the text
    };
    void start(Stream& s, int fd);
    void stop(Stream& s);
    void keep(const char* data, qsizetype n);

    Stream out_, err_;
    std::mutex lock_;
    QByteArray text_;
    bool finished_ = false;
};
