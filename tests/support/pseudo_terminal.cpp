/*
 * Opens a raw terminal pair and moves a simulated device's bytes over its master side. Waits go
 * through poll, bounded by the caller's timeout when reading and by one second per stall when
 * writing. A descriptor of -1 means closed, which every method here checks before using it.
 */
#include "pseudo_terminal.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace test_support {

PseudoTerminal::PseudoTerminal()
{
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (::openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
        master_ = slave_ = -1;
        return;
    }
    // Non-blocking mode makes a full line show up in write() as EAGAIN instead of hanging the
    // caller.
    slave_name_ = QString::fromLocal8Bit(name);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal()
{
    closeMaster();
    if (slave_ >= 0)
        ::close(slave_);
}

QByteArray PseudoTerminal::read(std::chrono::milliseconds timeout, int max_bytes)
{
    if (master_ < 0)
        return {};
    pollfd p{master_, POLLIN, 0};
    // Timeout, poll error and hang-up without data all give the same empty result.
    if (::poll(&p, 1, int(timeout.count())) <= 0 || !(p.revents & POLLIN))
        return {};
    QByteArray buffer(max_bytes, Qt::Uninitialized);
    const ssize_t n = ::read(master_, buffer.data(), size_t(max_bytes));
    if (n <= 0)
        return {};
    buffer.resize(qsizetype(n));
    return buffer;
}

bool PseudoTerminal::write(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (master_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{master_, POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0)
                return false;
        } else {
            return false;
        }
    }
    // An empty array counts as written, even on a closed master.
    return done == bytes.size();
}

void PseudoTerminal::closeMaster()
{
    if (master_ >= 0) {
        ::close(master_);
        master_ = -1;
    }
}

}  // namespace test_support
