#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>

namespace test_support {

// A raw pseudo-terminal pair. The program under test opens slaveName() as its
// serial port; a device simulator reads and writes the master side.
class PseudoTerminal {
public:
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool isOpen() const { return master_ >= 0; }
    QString slaveName() const { return slave_name_; }
    int masterFd() const { return master_; }

    // Waits at most `timeout` for bytes; returns what arrived (possibly empty).
    QByteArray read(std::chrono::milliseconds timeout, int max_bytes = 4096);
    bool write(const QByteArray& bytes);

    // Closing the master side is what a pulled-out device looks like to the
    // program: its reads and writes fail from then on.
    void closeMaster();

private:
    int master_ = -1;
    int slave_ = -1;  // kept open so the master does not see a hang-up between opens
    QString slave_name_;
};

}  // namespace test_support
