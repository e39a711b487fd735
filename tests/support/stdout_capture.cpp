/*
 * Points file descriptor 1 at an unlinked temporary file and later back, so output that bypasses
 * stdio is caught too; saved_ >= 0 marks a running capture.
 */
#include "stdout_capture.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace test_support {

StdoutCapture::StdoutCapture()
{
    char name[] = "/tmp/stdout_capture_XXXXXX";
    file_ = ::mkstemp(name);
    if (file_ < 0)
        return;
    ::unlink(name);
    // Text buffered earlier must still reach the old target.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture()
{
    take();
}

QByteArray StdoutCapture::take()
{
    if (saved_ >= 0) {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
        ::lseek(file_, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(file_, buffer, sizeof buffer)) > 0)
            text_.append(buffer, qsizetype(n));
    }
    if (file_ >= 0) {
        ::close(file_);
        file_ = -1;
    }
    return text_;
}

QByteArray StdoutCapture::peek() const
{
    if (saved_ < 0)
        return text_;
    std::fflush(stdout);
    QByteArray text;
    char buffer[4096];
    ssize_t n;
    // pread() leaves the file offset alone. Descriptor 1 shares that offset, so seeking here would
    // make later output overwrite earlier text.
    for (off_t at = 0; (n = ::pread(file_, buffer, sizeof buffer, at)) > 0; at += n)
        text.append(buffer, qsizetype(n));
    return text;
}

}  // namespace test_support
