#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

class PseudoTerminal;

// Line and memory of the simulated device.
struct Stm32BootloaderConfig {
    // Command lists for the Get answer, by the erase commands they offer.
    static QByteArray commandsWithErase();          // 0x43
    static QByteArray commandsWithExtendedErase();  // 0x44 (the default)
    static QByteArray commandsWithBothErases();
    static QByteArray commandsWithoutErase();
    // Flash size and page size of a product id of the updater's table
    // (0x469, 0x479: 512 KiB in 2 KiB pages; 0x482: 2 MiB in 8 KiB pages).
    static Stm32BootloaderConfig forProduct(std::uint16_t product_id);

    std::uint8_t ack = 0x79;   // or 0x75 with nack 0x3F
    std::uint8_t nack = 0x1F;
    std::uint8_t version = 0x31;
    std::uint16_t product_id = 0x469;
    // Get ID's payload; empty: the product id, two bytes, high byte first.
    // Its length decides the length byte, so odd lengths test the client.
    QByteArray id_answer;
    // Command codes listed by Get after the version byte (their count is the
    // length byte). Codes that are not listed are refused with NACK unless
    // refuse_unlisted is off (a device whose Get answer leaves them out).
    QByteArray commands = commandsWithExtendedErase();
    bool refuse_unlisted = true;
    std::uint8_t option_byte1 = 0x00;
    std::uint8_t option_byte2 = 0x00;

    std::uint32_t flash_start = 0x08000000;
    std::uint32_t page_size = 2048;
    std::uint32_t page_count = 256;
    std::uint32_t otp_start = 0x1FFF7000;
    std::uint32_t otp_size = 1024;
    std::uint32_t ram_start = 0x20000000;
    std::uint32_t ram_size = 0x20000;

    // The chip leaves its synchronised state only on a reset or a Go: once
    // synchronised, a 0x7F is the first byte of a command (no answer; the
    // next byte, not its complement, is refused with NACK). Set: the chip
    // starts so, as when another client spoke to it and it was not reset.
    bool synchronised = false;
    // Flash is programmed in units that take one write per erase; a write
    // into a unit written since its page was erased is refused with NACK, and
    // a write that covers a unit in part leaves the rest of it erased (0xFF).
    // Unset: the unit of the chip of product_id (16 bytes on 0x482, 8 on
    // 0x469 and 0x479), and whole_units only where that chip asks for them.
    std::optional<unsigned> program_unit;
    // Set: a flash write that is not whole units from a unit boundary is
    // refused with NACK, as 0x482 does.
    std::optional<bool> whole_units;
    unsigned programUnit() const;
    bool wholeUnits() const;

    // How long the chip takes to erase one page before it acknowledges an
    // erase (a mass erase takes every page's time). 0: at once.
    std::chrono::milliseconds erase_time_per_page{0};

    // An application runs first for this long from the simulator's
    // construction: it
    // prints application_text every application_period and ignores what
    // arrives. Then the chip starts its bootloader, not synchronised. Only
    // on a pseudo-terminal; in process the time passes in silence.
    QByteArray application_text;
    std::chrono::milliseconds application_time{0};
    std::chrono::milliseconds application_period{20};

    // 0: bytes move at once. Otherwise every frame, in either direction, is
    // held for its time on a line of this rate, bits_per_byte bits a byte
    // (11 for 8E1).
    unsigned line_baud = 0;
    unsigned bits_per_byte = 11;
};

// One injected misbehaviour, applied where the device would reply.
struct Stm32Fault {
    enum class Kind {
        Nack,     // NACK instead of the reply; the command is not carried out
        Silence,  // no reply; the command is dropped
        Garbage,  // the single byte `byte` instead of the reply; dropped
        CutOff,   // only the first `keep` bytes of the reply; dropped
        Delay,    // the normal reply, after `hold`
        PullOut,  // the device disappears: the line is closed
        Babble,   // `babble_bytes` copies of `byte` instead of the reply
    };
    // Where a reply happens within a command.
    enum class Stage {
        Any,
        Command,  // after the code and its complement (Get, Get Version and
                  // Get ID answer here in full); the synchronisation too
        Address,  // after the address frame of Read, Write, Go
        Final,    // after the length, data or page list of Read, Write, erases
    };
    static constexpr int kAnyCommand = -1;
    static constexpr int kSync = 0x7F;

    Kind kind = Kind::Nack;
    int command = kAnyCommand;  // command code, kSync, or kAnyCommand
    Stage stage = Stage::Any;
    int skip = 0;   // matching replies that pass untouched first
    int count = 1;  // matching replies hit after those; -1: all of them
    std::uint8_t byte = 0xA5;
    int keep = -1;  // CutOff: bytes kept; -1: half of the reply
    int babble_bytes = 1024;
    std::chrono::milliseconds hold{0};
};

// The device side of the STM32 system bootloader's USART protocol, with a
// flash (erased to 0xFF at start), an OTP area and RAM. It answers what a chip
// answers, whoever the client is (stm32flash, the updater).
//
// Two ways to reach it:
// - in process: Stm32SimUartDriver (stm32_sim_uart_driver.h) is a
//   hal::uart::IUartDriver whose far end is this object;
// - on a pseudo-terminal: start(pty) runs the device in a thread of its own
//   on the master side until stop(); the program under test opens
//   pty.slaveName(). With line_baud set, frames are paced as on a real line.
//
// All operations are thread-safe; inspection may run while the device works.
// Faults apply in the order they were added (the first one that matches a
// reply wins). A pull-out closes the pty's master (what a program sees when
// the cable goes) or, in process, swallows everything from then on.
class Stm32BootloaderSim {
public:
    struct Erase {
        std::uint8_t command;  // 0x43 or 0x44
        bool all;              // global (0x43) or mass / bank (0x44) erase
        QList<std::uint16_t> pages;
    };
    struct Write {
        std::uint32_t address;
        QByteArray data;
    };
    // A stretch of the device's answer; `hold` is waited before it goes out.
    struct Segment {
        std::chrono::milliseconds hold{0};
        QByteArray bytes;
        bool hang_up = false;  // the device goes away after the bytes
    };

    explicit Stm32BootloaderSim(Stm32BootloaderConfig config = {});
    ~Stm32BootloaderSim();
    Stm32BootloaderSim(const Stm32BootloaderSim&) = delete;
    Stm32BootloaderSim& operator=(const Stm32BootloaderSim&) = delete;

    const Stm32BootloaderConfig& config() const { return config_; }

    // ---- faults
    void addFault(const Stm32Fault& fault);
    void clearFaults();
    // Hang up once this many bytes in all have arrived (the rest of that read
    // is not looked at): a device pulled out in the middle of a frame.
    void pullOutAfterReceived(qint64 total_bytes);
    // Hang up now (the pty thread does it within about 10 ms).
    void pullOut();
    // Back to the unsynchronised bootloader, memory kept (not the pty line).
    void reset();

    // ---- memory
    // Bytes from one region; empty when the range is not wholly inside one.
    QByteArray memory(std::uint32_t address, qsizetype length) const;
    bool setMemory(std::uint32_t address, const QByteArray& bytes);
    QByteArray flash() const;

    // ---- what happened
    int syncCount() const;
    QList<std::uint8_t> commandLog() const;  // accepted command codes, sync as 0x7F
    QList<Erase> erases() const;
    QList<Write> writes() const;  // in order, to any region
    std::optional<std::uint32_t> goAddress() const;
    bool running() const;    // jumped to the firmware by Go
    bool pulledOut() const;
    qint64 bytesReceived() const;

    // ---- transport
    // Feeds bytes from the line and returns the answer (for transports).
    QList<Segment> receive(QByteArrayView bytes);
    // Line time of n bytes at line_baud; zero when unpaced.
    std::chrono::nanoseconds lineTime(qsizetype n) const;

    // Serves `pty` from a thread of its own; false if already started or the
    // pty is not open. Until stop() the pty belongs to that thread (a test
    // closes the line with pullOut(), not with pty.closeMaster()), and it
    // must outlive stop(). stop() then start() on another pty is allowed:
    // the device and its memory carry on.
    bool start(PseudoTerminal& pty);
    void stop();

private:
    enum class State {
        Unsynced,
        Idle,
        Complement,
        Address,
        ReadLength,
        WriteData,
        EraseList,
        ExtendedEraseList,
        Running,
        Gone,
    };
    struct Region {
        std::uint32_t start;
        QByteArray bytes;
        bool flash;
        std::vector<bool> programmed;  // flash: per program unit, since its erase
    };
    struct ArmedFault {
        Stm32Fault fault;
        int hits = 0;
    };

    void consume(std::uint8_t byte, QList<Segment>& out);
    void startCommand(QList<Segment>& out);
    void finishAddress(QList<Segment>& out);
    void finishReadLength(QList<Segment>& out);
    void finishWrite(QList<Segment>& out);
    void finishErase(QList<Segment>& out);
    void finishExtendedErase(QList<Segment>& out);
    // `work`: the time the chip takes before it answers.
    template <typename Action>
    void reply(int command, Stm32Fault::Stage stage, QByteArray answer, State next, Action action,
               QList<Segment>& out, std::chrono::milliseconds work = std::chrono::milliseconds{0});
    void refuse(QList<Segment>& out);
    Region* regionFor(std::uint32_t address, qsizetype length);
    const Region* regionFor(std::uint32_t address, qsizetype length) const;
    void erasePages(const QList<std::uint16_t>& pages);
    void eraseAll();
    // Program units [first, end) that bytes [offset, offset + length) touch.
    std::pair<qsizetype, qsizetype> unitsOf(qsizetype offset, qsizetype length) const;
    void markProgrammed(Region& region, qsizetype offset, qsizetype length);
    bool applicationRunning();
    QByteArray ack() const { return QByteArray(1, char(config_.ack)); }
    void run(PseudoTerminal* pty);

    const Stm32BootloaderConfig config_;
    mutable std::mutex mutex_;
    std::vector<Region> regions_;  // flash, OTP, RAM
    std::vector<ArmedFault> faults_;
    State state_ = State::Unsynced;
    bool synced_ = false;
    std::uint8_t code_ = 0;
    std::uint32_t address_ = 0;
    QByteArray pending_;
    qint64 received_ = 0;
    qint64 pull_out_after_ = -1;
    int syncs_ = 0;
    QList<std::uint8_t> command_log_;
    QList<Erase> erases_;
    QList<Write> writes_;
    std::optional<std::uint32_t> go_address_;
    std::optional<std::chrono::steady_clock::time_point> bootloader_from_;

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> pull_out_now_{false};
};

}  // namespace test_support
