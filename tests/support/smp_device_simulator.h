#pragma once

#include <QByteArray>
#include <QCborMap>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "pseudo_terminal.h"

namespace test_support {

// A device whose MCUboot bootloader is in serial recovery mode, on the master
// side of a pseudo-terminal; the program under test opens portName().
//
// Between start() and stop() a thread of its own reads request lines, checks
// each one (start bytes, strict base64, frame length, CRC-16/GENIBUS, header
// payload length, a CBOR map body) and answers like the bootloader:
// - image state (0/1/0): the image list, or {"rc": n} under ErrorRc;
// - image upload (2/1/1): keeps what it receives; a chunk at offset 0 must
//   carry "len" and "image" and starts a new image; a chunk at another offset
//   than the one expected is not written and the answer names the expected
//   "off" (as the bootloader steers a sender back);
// - image erase (2/1/5) and reset (2/0/5): {"rc": 0}, counted;
// - OTP read (0/64/0): {"data": record} from the records set with
//   setOtpRecord(), {"rc": 5} for a key it does not hold;
// - anything else: {"rc": 8}.
// A line that fails the checks is not answered and is listed in
// protocolErrors(), which a test should find empty.
//
// All members may be called from any thread while the simulator runs.
class SmpDeviceSimulator {
public:
    enum class Command { ImageState, ImageUpload, ImageErase, Reset, OtpRead, Other };

    // What a fault rule does to the answers it applies to; faults combine.
    enum Fault : unsigned {
        NoReply = 1u << 0,      // the request is dropped unanswered
        BadCrc = 1u << 1,       // one bit of the answer's CRC is flipped
        ErrorRc = 1u << 2,      // the answer is {"rc": value}; an upload chunk is not written
        OffBack = 1u << 3,      // upload: chunk written, "off" = value, and the device expects value next
        OffToEnd = 1u << 4,     // upload: chunk written, "off" = the announced image size
        OffStuck = 1u << 5,     // upload: chunk dropped, "off" = the offset of the request
        OmitOff = 1u << 6,      // upload: chunk written, the answer has no "off"
        ConsoleText = 1u << 7,  // console output before the answer and between its lines
        SplitReply = 1u << 8,   // answer in a 06 09 line and 04 14 continuation lines
        CrLf = 1u << 9,         // answer lines end in CR LF
        PullOut = 1u << 10,     // the device is pulled out instead of answering
        RawBody = 1u << 11,     // the answer's CBOR payload is `body`, as it stands; an upload chunk is not written
        Seesaw = 1u << 12,      // upload: as OffBack, but only for a chunk at an offset above value; for
                                // all requests the sender goes forth and back for ever
    };

    struct FaultRule {
        Command command;
        unsigned faults;
        int first = 0;  // index among the requests of `command`, counted from 0
        int count = 1;  // how many requests from `first` on; -1 for all of them
        int value = 0;  // the rc of ErrorRc, the offset of OffBack and Seesaw
        QByteArray body = {};  // the payload of RawBody
    };

    struct Request {
        Command command = Command::Other;
        std::uint8_t op = 0;
        std::uint8_t flags = 0;
        std::uint16_t group = 0;
        std::uint8_t sequence = 0;
        std::uint8_t id = 0;
        QByteArray line;             // as received, line feed included
        QByteArray body;             // the CBOR payload
        QCborMap map;                // the body as Qt's CBOR decoder reads it
        qsizetype reply_bytes = 0;   // bytes of the answer; 0 when unanswered
    };

    SmpDeviceSimulator();
    ~SmpDeviceSimulator();  // stops
    SmpDeviceSimulator(const SmpDeviceSimulator&) = delete;
    SmpDeviceSimulator& operator=(const SmpDeviceSimulator&) = delete;

    QString portName() const { return pty_.slaveName(); }
    bool start();  // false when the pseudo-terminal could not be made
    void stop();

    // Paced mode: every answer is held back until the request line and the
    // answer would have passed an 8N1 line of this speed (10 bits a byte),
    // counted from the request's first byte. 0 switches pacing off.
    void setPacedBaud(int baud);
    // While set, the device writes console text every millisecond and
    // answers nothing.
    void setBabbling(bool babbling);
    void setOtpRecord(std::uint32_t key, const QByteArray& value);
    void removeOtpRecord(std::uint32_t key);
    void addFault(const FaultRule& rule);
    void clearFaults();
    // Writes bytes to the program outside any exchange, on the device's next
    // turn; waitUntilSent() waits (bounded) until they are on the line.
    void sendRaw(const QByteArray& bytes);
    bool waitUntilSent(std::chrono::milliseconds timeout) const;
    // The device goes away: the master side is closed (bounded wait).
    void pullOut();

    QByteArray receivedImage() const;  // sized by the last announced "len"; unwritten bytes are 0xFF
    qint64 announcedLength() const;    // -1 before the first chunk at offset 0
    int resetCount() const;
    int eraseCount() const;
    bool pulledOut() const;
    QList<Request> requests() const;
    QList<Request> requests(Command command) const;
    QStringList protocolErrors() const;
    void clearRecord();  // forgets the requests and protocol errors seen so far
    // Bounded wait until `count` requests of `command` have been seen.
    bool waitForRequests(Command command, int count, std::chrono::milliseconds timeout) const;

    static Command commandOf(std::uint8_t op, std::uint16_t group, std::uint8_t id);
    static std::uint16_t crc16Genibus(const QByteArray& bytes);

private:
    using Clock = std::chrono::steady_clock;

    void run();
    void handleLine(const QByteArray& line, Clock::time_point line_start);
    bool decodeRequest(const QByteArray& line, Request& request);
    QCborMap answer(Request& request, unsigned faults, int value);
    QCborMap answerUpload(const Request& request, unsigned faults, int value);
    QByteArray frameAnswer(const Request& request, const QByteArray& payload, unsigned faults) const;
    unsigned faultsFor(Command command, int index, int& value, QByteArray& body) const;
    void error(const QString& text);
    template <typename T>
    T locked(const T& member) const
    {
        std::lock_guard lock(mutex_);
        return member;
    }

    PseudoTerminal pty_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> pull_out_{false};
    std::atomic<bool> pulled_{false};
    std::atomic<bool> babbling_{false};
    std::atomic<int> paced_baud_{0};

    mutable std::mutex mutex_;
    QMap<std::uint32_t, QByteArray> otp_;
    QList<FaultRule> faults_;
    QMap<int, int> seen_per_command_;
    QList<Request> requests_;
    QStringList errors_;
    QByteArray outgoing_;
    qint64 raw_queued_ = 0;
    qint64 raw_sent_ = 0;
    QByteArray image_;
    qint64 announced_length_ = -1;
    qint64 expected_offset_ = 0;
    int resets_ = 0;
    int erases_ = 0;
};

}  // namespace test_support
