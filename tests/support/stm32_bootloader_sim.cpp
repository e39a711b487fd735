/*
 * Simulates the serial protocol of the STM32 bootloader as a state machine fed one byte at a time.
 * receive() gives each byte to consume(), which collects a frame in pending_ and hands it to the
 * method that checks it; that ends in refuse() or reply(), which set the next state and append the
 * Segments to send. Armed faults act in reply(), where they delay or replace an answer. run()
 * connects all this to a pseudo-terminal on its own thread and adds the timing. The protocol
 * methods behind receive() rely on the mutex it holds, the one the public accessors take too.
 */
#include "stm32_bootloader_sim.h"

#include "pseudo_terminal.h"

#include <algorithm>

namespace test_support {

using namespace std::chrono_literals;

namespace {

constexpr std::uint8_t kSync = 0x7F;
constexpr std::uint8_t kGet = 0x00;
constexpr std::uint8_t kGetVersion = 0x01;
constexpr std::uint8_t kGetId = 0x02;
constexpr std::uint8_t kRead = 0x11;
constexpr std::uint8_t kGo = 0x21;
constexpr std::uint8_t kWrite = 0x31;
constexpr std::uint8_t kErase = 0x43;
constexpr std::uint8_t kExtendedErase = 0x44;

// Reads a byte as unsigned; where char is signed, 0x80 and above would turn negative and spoil
// shifts and comparisons.
std::uint8_t at(const QByteArray& bytes, qsizetype index)
{
    return static_cast<std::uint8_t>(bytes.at(index));
}

// The checksum of the protocol's frames: address bytes 08 00 40 00 give 0x48. The range must lie
// inside bytes.
std::uint8_t xorOf(const QByteArray& bytes, qsizetype from, qsizetype count)
{
    std::uint8_t x = 0;
    for (qsizetype i = from; i < from + count; ++i)
        x ^= at(bytes, i);
    return x;
}

QByteArray bytesOf(std::initializer_list<std::uint8_t> list)
{
    QByteArray bytes;
    for (const std::uint8_t b : list)
        bytes.append(char(b));
    return bytes;
}

}  // namespace

// ---- configuration ----------------------------------------------------------

QByteArray Stm32BootloaderConfig::commandsWithErase()
{
    return bytesOf({kGet, kGetVersion, kGetId, kRead, kGo, kWrite, kErase});
}

QByteArray Stm32BootloaderConfig::commandsWithExtendedErase()
{
    return bytesOf({kGet, kGetVersion, kGetId, kRead, kGo, kWrite, kExtendedErase});
}

QByteArray Stm32BootloaderConfig::commandsWithBothErases()
{
    return bytesOf({kGet, kGetVersion, kGetId, kRead, kGo, kWrite, kErase, kExtendedErase});
}

QByteArray Stm32BootloaderConfig::commandsWithoutErase()
{
    return bytesOf({kGet, kGetVersion, kGetId, kRead, kGo, kWrite});
}

// A configured unit wins over the one derived from the product id. It is raised to at least 1,
// because unitsOf() divides by it.
unsigned Stm32BootloaderConfig::programUnit() const
{
    if (program_unit)
        return std::max(1u, *program_unit);
    return product_id == 0x482 ? 16 : 8;
}

bool Stm32BootloaderConfig::wholeUnits() const
{
    // value_or() respects a configured false, even for product 0x482.
    return whole_units.value_or(product_id == 0x482);
}

// Sets only the page layout: 256 pages of 8192 bytes, 2 MiB, for 0x482 and 256 pages of 2048
// bytes, 512 KiB, for others. The programming unit follows from the product id in programUnit().
Stm32BootloaderConfig Stm32BootloaderConfig::forProduct(std::uint16_t product_id)
{
    Stm32BootloaderConfig config;
    config.product_id = product_id;
    if (product_id == 0x482) {
        config.page_size = 8192;
        config.page_count = 256;
    } else {
        config.page_size = 2048;
        config.page_count = 256;
    }
    return config;
}

// ---- device -----------------------------------------------------------------

Stm32BootloaderSim::Stm32BootloaderSim(Stm32BootloaderConfig config)
    : config_(std::move(config)), state_(config_.synchronised ? State::Idle : State::Unsynced),
      synced_(config_.synchronised)
{
    const qsizetype flash_size = qsizetype(config_.page_size) * config_.page_count;
    const unsigned unit = config_.programUnit();
    // Flash has to be the first region: flash(), erasePages() and eraseAll() take
    // regions_.front(). It has one flag per programming unit, rounded up so that a partial last
    // unit has one too.
    regions_.push_back({config_.flash_start, QByteArray(flash_size, char(0xFF)), true,
                        std::vector<bool>(std::size_t((flash_size + unit - 1) / unit), false)});
    // OTP and RAM carry no flags, so finishWrite() lets them be written again without an erase.
    regions_.push_back({config_.otp_start, QByteArray(qsizetype(config_.otp_size), char(0xFF)), false, {}});
    regions_.push_back({config_.ram_start, QByteArray(qsizetype(config_.ram_size), char(0x00)), false, {}});
    // The application phase is counted from construction, not from start().
    if (config_.application_time > 0ms && !config_.application_text.isEmpty())
        bootloader_from_ = std::chrono::steady_clock::now() + config_.application_time;
}

Stm32BootloaderSim::~Stm32BootloaderSim()
{
    stop();
}

void Stm32BootloaderSim::addFault(const Stm32Fault& fault)
{
    const std::lock_guard lock(mutex_);
    // The hit count starts at 0 here, so skip and count refer to replies made after the fault was
    // added.
    faults_.push_back({fault, 0});
}

void Stm32BootloaderSim::clearFaults()
{
    const std::lock_guard lock(mutex_);
    faults_.clear();
}

void Stm32BootloaderSim::pullOutAfterReceived(qint64 total_bytes)
{
    const std::lock_guard lock(mutex_);
    // Compared with the total received since construction, not since this call. A negative number
    // switches the limit off.
    pull_out_after_ = total_bytes;
}

void Stm32BootloaderSim::pullOut()
{
    const std::lock_guard lock(mutex_);
    // The state silences the protocol at once; the flag makes run() leave any wait and close the
    // terminal.
    state_ = State::Gone;
    pull_out_now_ = true;
}

// Returns the device to waiting for synchronisation. Memory, logs and counters survive, and a
// device that was pulled out stays gone.
void Stm32BootloaderSim::reset()
{
    const std::lock_guard lock(mutex_);
    if (state_ == State::Gone)
        return;
    state_ = State::Unsynced;
    synced_ = false;
    pending_.clear();
    go_address_.reset();
}

// The range must lie wholly in one region; otherwise, and for a length of 0, the result is empty.
QByteArray Stm32BootloaderSim::memory(std::uint32_t address, qsizetype length) const
{
    const std::lock_guard lock(mutex_);
    const Region* region = regionFor(address, length);
    return region ? region->bytes.mid(qsizetype(address - region->start), length) : QByteArray();
}

bool Stm32BootloaderSim::setMemory(std::uint32_t address, const QByteArray& bytes)
{
    const std::lock_guard lock(mutex_);
    Region* region = regionFor(address, bytes.size());
    if (!region)
        return false;
    const qsizetype offset = qsizetype(address - region->start);
    region->bytes.replace(offset, bytes.size(), bytes);
    // As programmed by an earlier tool: only an erase makes it writable again.
    markProgrammed(*region, offset, bytes.size());
    return true;
}

QByteArray Stm32BootloaderSim::flash() const
{
    const std::lock_guard lock(mutex_);
    return regions_.front().bytes;
}

int Stm32BootloaderSim::syncCount() const
{
    const std::lock_guard lock(mutex_);
    return syncs_;
}

QList<std::uint8_t> Stm32BootloaderSim::commandLog() const
{
    const std::lock_guard lock(mutex_);
    return command_log_;
}

QList<Stm32BootloaderSim::Erase> Stm32BootloaderSim::erases() const
{
    const std::lock_guard lock(mutex_);
    return erases_;
}

QList<Stm32BootloaderSim::Write> Stm32BootloaderSim::writes() const
{
    const std::lock_guard lock(mutex_);
    return writes_;
}

std::optional<std::uint32_t> Stm32BootloaderSim::goAddress() const
{
    const std::lock_guard lock(mutex_);
    return go_address_;
}

bool Stm32BootloaderSim::running() const
{
    const std::lock_guard lock(mutex_);
    return state_ == State::Running;
}

bool Stm32BootloaderSim::pulledOut() const
{
    const std::lock_guard lock(mutex_);
    return state_ == State::Gone;
}

qint64 Stm32BootloaderSim::bytesReceived() const
{
    const std::lock_guard lock(mutex_);
    return received_;
}

std::chrono::nanoseconds Stm32BootloaderSim::lineTime(qsizetype n) const
{
    if (config_.line_baud == 0)
        return 0ns;
    // Multiplies in 64 bits before dividing. With 11 bits a byte at 115200 baud, 256 bytes take
    // about 24.4 ms.
    return std::chrono::nanoseconds(std::int64_t(n) * config_.bits_per_byte * 1'000'000'000LL / config_.line_baud);
}

QList<Stm32BootloaderSim::Segment> Stm32BootloaderSim::receive(QByteArrayView bytes)
{
    const std::lock_guard lock(mutex_);
    QList<Segment> out;
    // Bytes sent while the application still runs are lost and do not count as received.
    if (applicationRunning())
        return out;
    for (const char c : bytes) {
        // Checked before each byte, so a limit of 100 holds inside a block of 120: the first 100
        // are processed and the rest ignored.
        if (state_ == State::Gone || (pull_out_after_ >= 0 && received_ >= pull_out_after_))
            break;
        ++received_;
        consume(static_cast<std::uint8_t>(c), out);
    }
    if (state_ != State::Gone && pull_out_after_ >= 0 && received_ >= pull_out_after_) {
        state_ = State::Gone;
        // Appended last, so answers to the bytes before the limit still go out ahead of the
        // hang-up.
        out.append({0ms, {}, true});
    }
    return out;
}

void Stm32BootloaderSim::consume(std::uint8_t byte, QList<Segment>& out)
{
    // The attempt is logged in any case, but synced_ and syncs_ change only in the action, which
    // reply() skips when a fault takes the answer.
    const auto sync = [&] {
        command_log_.append(kSync);
        reply(Stm32Fault::kSync, Stm32Fault::Stage::Command, ack(), State::Idle, [&] {
            synced_ = true;
            ++syncs_;
        }, out);
    };
    switch (state_) {
    case State::Unsynced:
        // Autobaud: everything but the synchronisation byte is line noise.
        if (byte == kSync)
            sync();
        break;
    // Once synchronised, 0x7F is nothing special: like any byte here it is taken as a command code
    // that needs its complement.
    case State::Idle:
        code_ = byte;
        state_ = State::Complement;
        break;
    case State::Complement:
        // Read, 0x11, must be followed by 0xEE.
        if (byte != (code_ ^ 0xFF))
            refuse(out);
        else
            startCommand(out);
        break;
    case State::Address:
        pending_.append(char(byte));
        // Four address bytes and their checksum.
        if (pending_.size() == 5)
            finishAddress(out);
        break;
    case State::ReadLength:
        pending_.append(char(byte));
        if (pending_.size() == 2)
            finishReadLength(out);
        break;
    case State::WriteData:
        pending_.append(char(byte));
        // The first byte N announces N + 1 data bytes, and a checksum follows: N + 3 in all, or
        // 258 for a full 256-byte block.
        if (pending_.size() == at(pending_, 0) + 3)
            finishWrite(out);
        break;
    case State::EraseList: {
        pending_.append(char(byte));
        const int n = at(pending_, 0);
        // 0xFF asks for a mass erase and has just one more byte. Any other N is followed by N + 1
        // page numbers and a checksum.
        if (pending_.size() == (n == 0xFF ? 2 : n + 3))
            finishErase(out);
        break;
    }
    case State::ExtendedEraseList: {
        pending_.append(char(byte));
        // The count takes two bytes, so the frame length is unknown before both are here.
        if (pending_.size() < 2)
            break;
        const int n = at(pending_, 0) << 8 | at(pending_, 1);
        // Codes from 0xFFF0 up are special erases with only a checksum behind them. Otherwise N +
        // 1 two-byte page numbers follow: N = 1 makes 2 + 4 + 1 = 7 bytes.
        if (pending_.size() == (n >= 0xFFF0 ? 3 : 2 + 2 * (n + 1) + 1))
            finishExtendedErase(out);
        break;
    }
    // After a Go, bytes still count as received but get no answer until reset().
    case State::Running:
    case State::Gone:
        break;
    }
}

void Stm32BootloaderSim::startCommand(QList<Segment>& out)
{
    // Refused before it is logged, so commandLog() leaves out unlisted commands.
    if (config_.refuse_unlisted && !config_.commands.contains(char(code_))) {
        refuse(out);
        return;
    }
    command_log_.append(code_);
    pending_.clear();
    const auto none = [] {};
    switch (code_) {
    case kGet: {
        QByteArray answer = ack();
        // The count is one less than the bytes that follow it before the last acknowledgement:
        // seven commands and the version make 8 bytes, announced as 7.
        answer.append(char(config_.commands.size()));
        answer.append(char(config_.version));
        answer.append(config_.commands);
        answer.append(ack());
        reply(code_, Stm32Fault::Stage::Command, answer, State::Idle, none, out);
        break;
    }
    case kGetVersion: {
        QByteArray answer = ack();
        answer.append(char(config_.version));
        answer.append(char(config_.option_byte1));
        answer.append(char(config_.option_byte2));
        answer.append(ack());
        reply(code_, Stm32Fault::Stage::Command, answer, State::Idle, none, out);
        break;
    }
    case kGetId: {
        const QByteArray id = config_.id_answer.isEmpty()
                                  ? bytesOf({std::uint8_t(config_.product_id >> 8), std::uint8_t(config_.product_id)})
                                  : config_.id_answer;
        QByteArray answer = ack();
        // Also one less than the length: product 0x482 is sent as 01 04 82 between two
        // acknowledgements.
        answer.append(char(id.size() - 1));
        answer.append(id);
        answer.append(ack());
        reply(code_, Stm32Fault::Stage::Command, answer, State::Idle, none, out);
        break;
    }
    case kRead:
    case kGo:
    case kWrite:
        // The three share the address stage; code_ keeps the command, so finishAddress() can tell
        // them apart.
        reply(code_, Stm32Fault::Stage::Command, ack(), State::Address, none, out);
        break;
    case kErase:
        reply(code_, Stm32Fault::Stage::Command, ack(), State::EraseList, none, out);
        break;
    case kExtendedErase:
        reply(code_, Stm32Fault::Stage::Command, ack(), State::ExtendedEraseList, none, out);
        break;
    default:
        // Listed, but this device does not carry it out.
        refuse(out);
        break;
    }
}

void Stm32BootloaderSim::finishAddress(QList<Segment>& out)
{
    address_ = std::uint32_t(at(pending_, 0)) << 24 | std::uint32_t(at(pending_, 1)) << 16 |
               std::uint32_t(at(pending_, 2)) << 8 | at(pending_, 3);
    // Only the first byte has to be in a region here. The length is not known yet, so the whole
    // range is checked at the next stage.
    const bool valid = xorOf(pending_, 0, 4) == at(pending_, 4) && regionFor(address_, 1) != nullptr;
    pending_.clear();
    if (!valid) {
        refuse(out);
        return;
    }
    switch (code_) {
    case kRead:
        reply(code_, Stm32Fault::Stage::Address, ack(), State::ReadLength, [] {}, out);
        break;
    case kWrite:
        reply(code_, Stm32Fault::Stage::Address, ack(), State::WriteData, [] {}, out);
        break;
    default:  // Go: the acknowledgement goes out, then the jump
        reply(code_, Stm32Fault::Stage::Address, ack(), State::Running, [&] { go_address_ = address_; }, out);
        break;
    }
}

void Stm32BootloaderSim::finishReadLength(QList<Segment>& out)
{
    // The wire carries the length minus one, so 0xFF reads 256 bytes.
    const int n = at(pending_, 0) + 1;
    // With a single byte to protect, the check byte is its complement, not an XOR over the frame.
    const bool valid = at(pending_, 1) == (at(pending_, 0) ^ 0xFF);
    pending_.clear();
    const Region* region = regionFor(address_, n);
    if (!valid || !region) {
        refuse(out);
        return;
    }
    // Acknowledgement and data form one answer, so a CutOff fault can end it in the middle of the
    // data.
    QByteArray answer = ack();
    answer.append(region->bytes.mid(qsizetype(address_ - region->start), n));
    reply(kRead, Stm32Fault::Stage::Final, answer, State::Idle, [] {}, out);
}

void Stm32BootloaderSim::finishWrite(QList<Segment>& out)
{
    const int n = at(pending_, 0) + 1;
    const QByteArray data = pending_.mid(1, n);
    // The checksum covers the length byte as well as the data.
    const bool checksum_ok = xorOf(pending_, 0, n + 1) == at(pending_, n + 1);
    pending_.clear();
    Region* region = regionFor(address_, n);
    if (!checksum_ok || !region) {
        refuse(out);
        return;
    }
    const qsizetype offset = qsizetype(address_ - region->start);
    if (region->flash) {
        const qsizetype unit = config_.programUnit();
        // With a unit of 8, a write at offset 4 or of 6 bytes is ragged. It is refused only when
        // the device insists on whole units.
        const bool ragged = offset % unit != 0 || n % unit != 0;
        const auto [first, end] = unitsOf(offset, n);
        // A unit takes one write between erases. Touching even a part of a written unit refuses
        // the whole block, also when the data are the same.
        const bool written = std::any_of(region->programmed.begin() + first, region->programmed.begin() + end,
                                         [](bool b) { return b; });
        if ((ragged && config_.wholeUnits()) || written) {
            refuse(out);
            return;
        }
    }
    const std::uint32_t address = address_;
    // Memory, flags and log change inside the action, so a fault that replaces the acknowledgement
    // leaves them untouched. The captured references hold because reply() runs the action before
    // it returns.
    reply(kWrite, Stm32Fault::Stage::Final, ack(), State::Idle, [&] {
        region->bytes.replace(offset, n, data);
        markProgrammed(*region, offset, n);
        writes_.append({address, data});
    }, out);
}

void Stm32BootloaderSim::finishErase(QList<Segment>& out)
{
    const int n = at(pending_, 0);
    QList<std::uint16_t> pages;
    bool valid;
    if (n == 0xFF) {
        valid = at(pending_, 1) == 0x00;
    } else {
        // Covers the count and the page numbers: erasing page 5 alone is sent as 00 05 05.
        valid = xorOf(pending_, 0, n + 2) == at(pending_, n + 2);
        for (int i = 1; i <= n + 1; ++i)
            pages.append(at(pending_, i));
    }
    pending_.clear();
    // One page out of range refuses the whole list, and nothing is erased.
    if (!valid || std::any_of(pages.begin(), pages.end(), [&](std::uint16_t p) { return p >= config_.page_count; })) {
        refuse(out);
        return;
    }
    const auto erased = n == 0xFF ? qsizetype(config_.page_count) : pages.size();
    // The pages are erased at once; only the acknowledgement is held back, by the time per page
    // times the number of pages. Three pages at 20 ms each give 60 ms.
    reply(kErase, Stm32Fault::Stage::Final, ack(), State::Idle, [&, pages] {
        if (n == 0xFF)
            eraseAll();
        else
            erasePages(pages);
        erases_.append({kErase, n == 0xFF, pages});
    }, out, config_.erase_time_per_page * erased);
}

void Stm32BootloaderSim::finishExtendedErase(QList<Segment>& out)
{
    const int n = at(pending_, 0) << 8 | at(pending_, 1);
    QList<std::uint16_t> pages;
    bool valid;
    bool all = false;
    if (n >= 0xFFF0) {
        // The checksum is the XOR of the two code bytes: FF FF 00 or FF FE 01.
        valid = (at(pending_, 0) ^ at(pending_, 1)) == at(pending_, 2);
        const std::uint16_t half = std::uint16_t(config_.page_count / 2);
        if (n == 0xFFFF) {
            all = true;
        } else if (n == 0xFFFE || n == 0xFFFD) {  // bank 1, bank 2
            // With 256 pages, 0xFFFE lists pages 0 to 127 and 0xFFFD pages 128 to 255. A bank
            // erase is thus logged as a list of pages, not as a full erase.
            for (std::uint16_t p = 0; p < half; ++p)
                pages.append(n == 0xFFFE ? p : std::uint16_t(half + p));
        } else {
            valid = false;
        }
    } else {
        const qsizetype list_end = 2 + 2 * (n + 1);
        valid = xorOf(pending_, 0, list_end) == at(pending_, list_end);
        // Page numbers are two bytes, high byte first: 01 02 is page 258.
        for (qsizetype i = 2; i < list_end; i += 2)
            pages.append(std::uint16_t(at(pending_, i) << 8 | at(pending_, i + 1)));
    }
    pending_.clear();
    if (!valid || std::any_of(pages.begin(), pages.end(), [&](std::uint16_t p) { return p >= config_.page_count; })) {
        refuse(out);
        return;
    }
    const auto erased = all ? qsizetype(config_.page_count) : pages.size();
    reply(kExtendedErase, Stm32Fault::Stage::Final, ack(), State::Idle, [&, pages] {
        if (all)
            eraseAll();
        else
            erasePages(pages);
        erases_.append({kExtendedErase, all, pages});
    }, out, config_.erase_time_per_page * erased);
}

// Ends a stage whose input passed its checks. The action and the next state take effect only if no
// fault applies or the fault merely delays; any other fault drops the command.
template <typename Action>
void Stm32BootloaderSim::reply(int command, Stm32Fault::Stage stage, QByteArray answer, State next, Action action,
                               QList<Segment>& out, std::chrono::milliseconds work)
{
    // Every fault counts the replies that match it, also when an earlier
    // fault takes this one.
    const Stm32Fault* hit = nullptr;
    for (ArmedFault& armed : faults_) {
        const Stm32Fault& fault = armed.fault;
        if (fault.command != Stm32Fault::kAnyCommand && fault.command != command)
            continue;
        if (fault.stage != Stm32Fault::Stage::Any && fault.stage != stage)
            continue;
        const int index = armed.hits++;
        // With skip 2 and count 1 the third matching reply is hit. If several faults are due, the
        // one added first wins.
        if (!hit && index >= fault.skip && (fault.count < 0 || index < fault.skip + fault.count))
            hit = &fault;
    }
    // After a fault the device waits for a new command, or still for the synchronisation byte if
    // it has not acknowledged one.
    const State dropped = synced_ ? State::Idle : State::Unsynced;
    using Kind = Stm32Fault::Kind;
    if (!hit || hit->kind == Kind::Delay) {
        action();
        state_ = next;
        // A delay adds to the working time of the command and does not replace it.
        out.append({work + (hit ? hit->hold : 0ms), answer});
        return;
    }
    pending_.clear();
    state_ = dropped;
    switch (hit->kind) {
    case Kind::Nack:
        out.append({0ms, QByteArray(1, char(config_.nack))});
        break;
    case Kind::Garbage:
        out.append({0ms, QByteArray(1, char(hit->byte))});
        break;
    case Kind::CutOff: {
        // A negative keep sends half of the answer, rounded down: 2 of 5 bytes. Larger values stop
        // at the answer's length, and 0 sends nothing.
        const qsizetype keep = hit->keep < 0 ? answer.size() / 2 : std::min<qsizetype>(hit->keep, answer.size());
        if (keep > 0)
            out.append({0ms, answer.left(keep)});
        break;
    }
    case Kind::Babble:
        out.append({0ms, QByteArray(hit->babble_bytes, char(hit->byte))});
        break;
    case Kind::PullOut:
        // Overrides the state set above; the empty segment tells run() to close the terminal.
        state_ = State::Gone;
        out.append({0ms, {}, true});
        break;
    case Kind::Silence:
    case Kind::Delay:
        break;
    }
}

// Ends any stage with a NACK and waits for the next command. Faults are not consulted here, so a
// refusal does not advance their hit counts.
void Stm32BootloaderSim::refuse(QList<Segment>& out)
{
    pending_.clear();
    state_ = State::Idle;
    out.append({0ms, QByteArray(1, char(config_.nack))});
}

Stm32BootloaderSim::Region* Stm32BootloaderSim::regionFor(std::uint32_t address, qsizetype length)
{
    // The cast only takes back the const that as_const() added, so both overloads share one
    // search.
    return const_cast<Region*>(std::as_const(*this).regionFor(address, length));
}

const Stm32BootloaderSim::Region* Stm32BootloaderSim::regionFor(std::uint32_t address, qsizetype length) const
{
    if (length <= 0)
        return nullptr;
    for (const Region& region : regions_) {
        // The start is compared first because the unsigned difference would wrap below it; the sum
        // is formed in 64 bits. In a region of 0x80000 bytes, offset 0x7FFFF fits a length of 1
        // but not 2.
        if (address >= region.start && std::uint64_t(address - region.start) + std::uint64_t(length) <=
                                           std::uint64_t(region.bytes.size()))
            return &region;
    }
    return nullptr;
}

// Resets contents and flags together, which makes the pages writable again. Callers have already
// checked the page numbers against page_count.
void Stm32BootloaderSim::erasePages(const QList<std::uint16_t>& pages)
{
    Region& flash = regions_.front();
    for (const std::uint16_t page : pages) {
        const qsizetype offset = qsizetype(page) * config_.page_size;
        flash.bytes.replace(offset, config_.page_size, QByteArray(config_.page_size, char(0xFF)));
        const auto [first, end] = unitsOf(offset, config_.page_size);
        std::fill(flash.programmed.begin() + first, flash.programmed.begin() + end, false);
    }
}

void Stm32BootloaderSim::eraseAll()
{
    regions_.front().bytes.fill(char(0xFF));
    std::fill(regions_.front().programmed.begin(), regions_.front().programmed.end(), false);
}

// Returns a half-open range of all units the bytes touch, rounding the end up. Offset 12 and
// length 8 with a unit of 8 give 1 and 3, that is units 1 and 2.
std::pair<qsizetype, qsizetype> Stm32BootloaderSim::unitsOf(qsizetype offset, qsizetype length) const
{
    const qsizetype unit = config_.programUnit();
    return {offset / unit, (offset + length + unit - 1) / unit};
}

void Stm32BootloaderSim::markProgrammed(Region& region, qsizetype offset, qsizetype length)
{
    // Regions other than flash have no flags to set.
    if (!region.flash || length <= 0)
        return;
    const auto [first, end] = unitsOf(offset, length);
    std::fill(region.programmed.begin() + first, region.programmed.begin() + end, true);
}

bool Stm32BootloaderSim::applicationRunning()
{
    if (!bootloader_from_)
        return false;
    if (std::chrono::steady_clock::now() < *bootloader_from_)
        return true;
    // Forgetting the time makes the change final: from here on the device stays in its bootloader.
    bootloader_from_.reset();
    return false;
}

// ---- pseudo-terminal transport ----------------------------------------------

bool Stm32BootloaderSim::start(PseudoTerminal& pty)
{
    // A thread that ended after a hang-up is still joinable, so stop() has to come before another
    // start(). The thread keeps a pointer to pty, which must therefore outlive it.
    if (thread_.joinable() || !pty.isOpen())
        return false;
    stop_ = false;
    thread_ = std::thread([this, &pty] { run(&pty); });
    return true;
}

void Stm32BootloaderSim::stop()
{
    // Checked in the waits of run() too, so a long erase time does not delay the join.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void Stm32BootloaderSim::run(PseudoTerminal* pty)
{
    using Clock = std::chrono::steady_clock;
    // The two directions of the line are free again at these times.
    Clock::time_point rx_free = Clock::now();
    // Kept apart from rx_free because both directions can carry bytes at the same time.
    Clock::time_point tx_free = rx_free;
    // Sleeps overshoot by tens of microseconds, which adds up over thousands
    // of paced frames; the last stretch is waited awake, yielding so that a
    // peer thread woken onto the same processor still runs.
    // A pull-out also ends a wait: the device may go while it erases.
    const auto wait = [this](Clock::time_point until) {
        constexpr auto kAwake = 300us;
        // Sleeps last at most 10 ms each, so a stop or pull-out is noticed soon even during a long
        // hold.
        while (!stop_ && !pull_out_now_ && Clock::now() < until - kAwake)
            std::this_thread::sleep_until(std::min(until - kAwake, Clock::now() + 10ms));
        while (!stop_ && !pull_out_now_ && Clock::now() < until)
            std::this_thread::yield();
    };
    Clock::time_point next_print = Clock::now();
    while (!stop_) {
        if (pull_out_now_) {
            pty->closeMaster();
            return;
        }
        // Called on the spot, so the lock is released before the terminal is written.
        const bool application = [this] {
            const std::lock_guard lock(mutex_);
            return applicationRunning();
        }();
        if (application && Clock::now() >= next_print) {
            pty->write(config_.application_text);
            next_print = Clock::now() + config_.application_period;
        }
        // A paced device answers as fast as a chip: it watches the line awake
        // instead of sleeping until the kernel wakes it.
        const QByteArray in = pty->read(10ms);
        if (in.isEmpty())
            continue;
        if (config_.line_baud != 0) {
            // The terminal delivers bytes faster than the simulated line, so their line time is
            // waited out here. Taking the later of the two times keeps an idle spell from counting
            // as credit.
            rx_free = std::max(rx_free, Clock::now()) + lineTime(in.size());
            wait(rx_free);
        }
        for (const Segment& segment : receive(in)) {
            // The hold counts from the end of the previous segment, not from the arrival of the
            // request.
            wait(Clock::now() + segment.hold);
            // Drops the remaining answers; the top of the outer loop then closes the terminal.
            if (pull_out_now_)
                break;
            if (!segment.bytes.isEmpty()) {
                if (config_.line_baud != 0) {
                    tx_free = std::max(tx_free, Clock::now()) + lineTime(segment.bytes.size());
                    wait(tx_free);
                }
                pty->write(segment.bytes);
            }
            // Ends the thread for good, as a device that is gone has nothing more to answer.
            if (segment.hang_up) {
                pty->closeMaster();
                return;
            }
        }
    }
}

}  // namespace test_support
