#pragma once

#include <QByteArray>

namespace test_support {

// Sends the process's standard output (file descriptor 1, stdio flushed) to
// a temporary file until destroyed or take() is called, so a test can see
// what the code under test printed there.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture and returns everything printed during it.
    QByteArray take();
    // What has been printed so far; the capture goes on.
    QByteArray peek() const;

private:
    int saved_ = -1;
    int file_ = -1;
    QByteArray text_;
};

}  // namespace test_support
