#include "stm32_updater/stm32_uart_updater.h"

#include <algorithm>
#include <cstdio>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "error/exception_string.h"
#include "logger/logger.h"

namespace stm32_updater {
namespace {

using namespace std::chrono_literals;

// Erase (0x43) numbers the pages in one byte each.
static_assert(std::all_of(flash_configs.begin(), flash_configs.end(), [](const FlashConfig& config) {
    return (std::uint64_t(config.flash_end) - config.flash_start + 1) / config.page_size <= 256;
}));

constexpr Milliseconds kByteTimeout{1000};
// A chip erases a page in tens of milliseconds (about 25 ms for 2 KiB), so a
// long list takes longer than any fixed wait would allow.
constexpr Milliseconds kEraseTimeout{5000};
constexpr std::uint32_t kEraseTimePerPageMs = 40;
constexpr common::log_level_t kFailureLogLevel = 3;
constexpr std::size_t kMaxWriteChunk = 256;
constexpr std::size_t kMaxErasePages = 255;
// Counts from 0xFFF0 on are read as mass and bank erase codes.
constexpr std::size_t kMaxExtendedErasePages = 0xFFF0;
constexpr std::size_t kProgressStep = 8192;
constexpr std::size_t kOtpPiece = 32;
constexpr std::size_t kTrailerSize = 8;
// The chips program flash in units that take one write per erase (8 bytes on
// some, 16 on others, where a write must also be whole units); writing
// whole 16-byte units from a 16-byte boundary suits them all.
constexpr std::size_t kWriteUnit = 16;

constexpr std::uint8_t kSync = 0x7F;
constexpr std::uint8_t kCmdGet = 0x00;
constexpr std::uint8_t kCmdGetVersion = 0x01;
constexpr std::uint8_t kCmdGetId = 0x02;
constexpr std::uint8_t kCmdRead = 0x11;
constexpr std::uint8_t kCmdGo = 0x21;
constexpr std::uint8_t kCmdWrite = 0x31;
constexpr std::uint8_t kCmdErase = 0x43;
constexpr std::uint8_t kCmdExtendedErase = 0x44;

constexpr std::uint16_t kBitGetVersion = 1u << 1;
constexpr std::uint16_t kBitErase = 1u << 7;
constexpr std::uint16_t kBitExtendedErase = 1u << 8;

Milliseconds EraseTimeout(std::size_t pages)
{
    const auto per_pages = std::uint64_t(pages) * kEraseTimePerPageMs;
    return Milliseconds(std::uint32_t(std::max<std::uint64_t>(kEraseTimeout.count(), per_pages)));
}

std::uint16_t CommandBit(std::uint8_t code)
{
    switch (code) {
    case kCmdGet: return 1u << 0;
    case kCmdGetVersion: return kBitGetVersion;
    case kCmdGetId: return 1u << 2;
    case kCmdWrite: return 1u << 6;
    case kCmdErase: return kBitErase;
    case kCmdExtendedErase: return kBitExtendedErase;
    default: return 0;
    }
}

// Carries the location of the throw along with the format, so that the
// exception text names the line that failed.
struct FormatAt {
    template <typename S>
    FormatAt(const S& text, std::source_location where = std::source_location::current()) : format(text),
                                                                                                location(where)
    {
    }
    fmt::string_view format;
    std::source_location location;
};

template <typename... Args>
[[noreturn]] void Fail(FormatAt format, const Args&... args)
{
    const std::string message = fmt::vformat(format.format, fmt::make_format_args(args...));
    throw quorvel::ExceptionString(message.c_str(), format.location);
}

}  // namespace

Stm32UartUpdater::Stm32UartUpdater(std::function<void(bool)> reset_line, std::function<void(bool)> boot_line,
                                   hal::uart::IUartDriver& uart_driver, IDispatcher& dispatcher,
                                   std::mutex& update_mutex, unsigned char mcu_id, bool mass_erase,
                                   std::function<void()> before_line_change,
                                   std::function<void()> after_line_change, hal::uart::IUartDriver::Rate rate)
    : reset_line_(std::move(reset_line)),
      boot_line_(std::move(boot_line)),
      uart_driver_(uart_driver),
      dispatcher_(dispatcher),
      update_mutex_(update_mutex),
      mcu_id_(mcu_id),
      before_line_change_(std::move(before_line_change)),
      after_line_change_(std::move(after_line_change)),
      mass_erase_(mass_erase),
      rate_(rate)
{
}

Stm32UartUpdater::~Stm32UartUpdater()
{
    rx_cookie_.reset();
    rx_queue_.clear();
}

// ---- receive side ---------------------------------------------------------

void Stm32UartUpdater::OnByteReceived(std::byte byte) noexcept
{
    // A full queue drops the byte; the token still tells the waiter to look.
    (void)rx_queue_.push(byte);
    rx_semaphore_.release(1);
}

bool Stm32UartUpdater::TakeByte(std::byte& byte, Milliseconds timeout)
{
    // Tokens outnumber the bytes left when earlier bytes were taken without a
    // wait; the queue is looked at again after every token.
    while (!rx_queue_.pop(byte)) {
        if (!rx_semaphore_.try_acquire_for_ms(timeout)) {
            return false;
        }
    }
    return true;
}

std::span<const std::byte> Stm32UartUpdater::WaitForData(std::size_t n, Milliseconds timeout)
{
    rx_buffer_.clear();
    if (n > rx_buffer_.capacity()) {
        Fail("Too many bytes to receive, command {}", command_name_);
    }
    while (rx_buffer_.size() < n) {
        std::byte byte{};
        if (!TakeByte(byte, timeout)) {
            Fail("receive timeout for {} bytes, command {}", n, command_name_);
        }
        rx_buffer_.push_back(byte);
    }
    return {rx_buffer_.data(), n};
}

std::size_t Stm32UartUpdater::WaitForNBytesToReceive(Milliseconds timeout)
{
    const auto n = std::to_integer<std::size_t>(WaitForData(1, timeout)[0]);
    if (n >= rx_buffer_.capacity()) {
        Fail("Too many bytes to receive, command {}", command_name_);
    }
    return n + 1;
}

// The first reply of a connect tells which of the two acknowledgement pairs
// this bootloader uses; a NACK tells it only where it is a good answer (the
// synchronisation).
bool Stm32UartUpdater::AckOrNack(std::uint8_t byte, bool nack_teaches_pair)
{
    if (ack_known_ != 1) {
        if (byte == 0x79 || (nack_teaches_pair && byte == 0x1F)) {
            ack_ = 0x79;
            nack_ = 0x1F;
        } else if (byte == 0x75 || (nack_teaches_pair && byte == 0x3F)) {
            ack_ = 0x75;
            nack_ = 0x3F;
        } else {
            Fail("Invalid ACK byte setup 0x{:02x}, command {}", byte, command_name_);
        }
        ack_known_ = 1;
    }
    if (byte == ack_) {
        return true;
    }
    if (byte == nack_) {
        return false;
    }
    Fail("Invalid ACK/NACK received 0x{:02x}, command {}", byte, command_name_);
}

bool Stm32UartUpdater::WaitForDfuAckNack(Milliseconds timeout)
{
    return AckOrNack(std::to_integer<std::uint8_t>(WaitForData(1, timeout)[0]), false);
}

void Stm32UartUpdater::WaitForDfuAck(Milliseconds timeout)
{
    if (!WaitForDfuAckNack(timeout)) {
        Fail("NACK received, command {}", command_name_);
    }
}

void Stm32UartUpdater::SendToDfu(const std::span<const std::byte>& data) const
{
    if (!data.empty()) {
        uart_driver_.Transmit(data);
    }
}

void Stm32UartUpdater::SendCommand(std::uint8_t code) const
{
    const std::array<std::byte, 2> frame{std::byte{code}, std::byte(code ^ 0xFF)};
    SendToDfu(frame);
}

// ---- commands -------------------------------------------------------------

Stm32UartUpdater::GetAnswer Stm32UartUpdater::CmdGet()
{
    command_name_ = "Get";
    SendCommand(kCmdGet);
    WaitForDfuAck(kByteTimeout);
    const std::size_t n = WaitForNBytesToReceive(kByteTimeout);
    const auto bytes = WaitForData(n, kByteTimeout);
    GetAnswer answer{std::to_integer<std::uint8_t>(bytes[0]), 0};
    for (const std::byte code : bytes.subspan(1)) {
        answer.commands |= CommandBit(std::to_integer<std::uint8_t>(code));
    }
    WaitForDfuAck(kByteTimeout);
    return answer;
}

std::uint8_t Stm32UartUpdater::CmdGetVerRops()
{
    command_name_ = "Get Ver Rops";
    if ((supported_commands_ & kBitGetVersion) == 0) {
        Fail("Invalid DFU version, command {}", command_name_);
    }
    SendCommand(kCmdGetVersion);
    WaitForDfuAck(kByteTimeout);
    const auto version = std::to_integer<std::uint8_t>(WaitForData(3, kByteTimeout)[0]);
    WaitForDfuAck(kByteTimeout);
    return version;
}

std::uint16_t Stm32UartUpdater::CmdGetId()
{
    command_name_ = "Get ID";
    SendCommand(kCmdGetId);
    WaitForDfuAck(kByteTimeout);
    const std::size_t n = WaitForNBytesToReceive(kByteTimeout);
    if (n >= 3) {
        Fail("Too many bytes, not {}", n);
    }
    const auto bytes = WaitForData(n, kByteTimeout);
    const auto id = static_cast<std::uint16_t>(
        n == 1 ? std::to_integer<unsigned>(bytes[0])
               : std::to_integer<unsigned>(bytes[0]) * 256 + std::to_integer<unsigned>(bytes[1]));
    WaitForDfuAck(kByteTimeout);
    return id;
}

std::span<const std::byte> Stm32UartUpdater::CmdRead(std::uint32_t address, std::size_t n)
{
    command_name_ = "Read";
    if (n == 0) {
        return {};
    }
    if (n > rx_buffer_.capacity()) {
        Fail("Too many bytes to receive, command {}", command_name_);
    }
    SendCommand(kCmdRead);
    WaitForDfuAck(kByteTimeout);
    SendToDfu(GetAddressBytes(address));
    WaitForDfuAck(kByteTimeout);
    const auto count = static_cast<std::uint8_t>(n - 1);
    const std::array<std::byte, 2> length{std::byte{count}, std::byte(count ^ 0xFF)};
    SendToDfu(length);
    WaitForDfuAck(kByteTimeout);
    return WaitForData(n, kByteTimeout);
}

void Stm32UartUpdater::CmdWrite(std::uint32_t address, const std::span<const std::byte>& data,
                                std::size_t progress_of)
{
    command_name_ = "Write";
    if (data.empty()) {
        return;
    }
    std::vector<std::byte> frame;
    frame.reserve(kMaxWriteChunk + 2);

    const std::size_t total = data.size();
    const std::size_t progress_total = progress_of != 0 ? progress_of : total;
    std::size_t rest = total;
    std::size_t offset = 0;
    std::uint32_t current = address;
    unsigned nacks = 0;
    while (rest != 0) {
        if (nacks > 10) {
            Fail("10 NACKs received, command {}", command_name_);
        }
        SendCommand(kCmdWrite);
        if (!WaitForDfuAckNack(kByteTimeout)) {
            ++nacks;
            continue;
        }
        SendToDfu(GetAddressBytes(current));
        if (!WaitForDfuAckNack(kByteTimeout)) {
            ++nacks;
            continue;
        }
        // The bootloader writes whole words; a ragged end (no caller sends
        // one) is padded with erased-flash bytes rather than read past.
        const std::size_t take = std::min(rest, kMaxWriteChunk);
        const std::size_t n = (take + 3) & ~std::size_t{3};
        frame.clear();
        frame.push_back(std::byte(n - 1));
        frame.insert(frame.end(), data.begin() + std::ptrdiff_t(offset), data.begin() + std::ptrdiff_t(offset + take));
        frame.resize(1 + n, std::byte{0xFF});
        std::byte checksum{0};
        for (const std::byte b : frame) {
            checksum ^= b;
        }
        frame.push_back(checksum);
        SendToDfu(frame);
        if (!WaitForDfuAckNack(kByteTimeout)) {
            ++nacks;
            continue;
        }
        rest -= take;
        offset += take;
        current += static_cast<std::uint32_t>(n);
        if (offset % kProgressStep == 0 && progress_) {
            const std::uint64_t done = total - rest;
            progress_(IFwUpdater::State::Updating, static_cast<unsigned>(done * 100 / progress_total));
        }
        nacks = 0;
    }
}

void Stm32UartUpdater::CmdErase(const std::span<const std::byte>& pages)
{
    command_name_ = "Erase";
    if (pages.size() > kMaxErasePages) {
        // The count byte 0xFF would mean a global erase.
        Fail("Erase takes at most {} pages, not {}", kMaxErasePages, pages.size());
    }
    SendCommand(kCmdErase);
    WaitForDfuAck(kByteTimeout);
    std::vector<std::byte> frame;
    if (pages.empty()) {
        frame = {std::byte{0xFF}, std::byte{0x00}};
    } else {
        frame.reserve(pages.size() + 2);
        frame.push_back(std::byte(pages.size() - 1));
        frame.insert(frame.end(), pages.begin(), pages.end());
        std::byte checksum{0};
        for (const std::byte b : frame) {
            checksum ^= b;
        }
        frame.push_back(checksum);
    }
    SendToDfu(frame);
    WaitForDfuAck(EraseTimeout(pages.size()));
}

void Stm32UartUpdater::CmdEraseExt(const std::span<const std::uint16_t>& pages)
{
    command_name_ = "Erase Ext";
    if (pages.size() > kMaxExtendedErasePages) {
        Fail("Extended Erase takes at most {} pages, not {}", kMaxExtendedErasePages, pages.size());
    }
    SendCommand(kCmdExtendedErase);
    WaitForDfuAck(kByteTimeout);
    std::vector<std::byte> frame;
    if (pages.empty()) {
        frame = {std::byte{0xFF}, std::byte{0xFF}, std::byte{0x00}};
    } else {
        frame.reserve(2 * pages.size() + 3);
        const auto push16 = [&frame](std::size_t value) {
            frame.push_back(std::byte(value >> 8));
            frame.push_back(std::byte(value));
        };
        push16(pages.size() - 1);
        for (const std::uint16_t page : pages) {
            push16(page);
        }
        std::byte checksum{0};
        for (const std::byte b : frame) {
            checksum ^= b;
        }
        frame.push_back(checksum);
    }
    SendToDfu(frame);
    WaitForDfuAck(EraseTimeout(pages.size()));
}

void Stm32UartUpdater::CmdGo(std::uint32_t address)
{
    // Go keeps the name of the command before it.
    SendCommand(kCmdGo);
    WaitForDfuAck(kByteTimeout);
    // The acknowledgement that precedes the jump is not awaited.
    SendToDfu(GetAddressBytes(address));
}

// ---- procedures -----------------------------------------------------------

void Stm32UartUpdater::EnterBootloader()
{
    before_line_change_();
    reset_line_(true);
    boot_line_(true);
    quorvel::time::delay(quorvel::time::Microseconds{100000});
    // Whatever the line carried before the bootloader ran is noise.
    rx_queue_.clear();
    reset_line_(false);
    quorvel::time::delay(quorvel::time::Microseconds{200000});
    after_line_change_();
}

void Stm32UartUpdater::LeaveBootloader()
{
    before_line_change_();
    boot_line_(false);
    reset_line_(true);
    after_line_change_();
}

// The bootloader leaves its synchronised state only on a reset or a Go, and
// nothing here resets the chip: one that an earlier connect (or another tool)
// synchronised reads 0x7F as the first byte of a command, answers nothing,
// and refuses the command once a second byte comes. So a NACK means
// synchronised as well as an ACK does, and silence earns one more 0x7F.
//
// The pair is learnt anew at every synchronisation: the first byte may come
// from the application still printing on the line, and a pair guessed from it
// must not outlive the connect it spoiled.
void Stm32UartUpdater::Synchronise()
{
    command_name_ = "Init con";
    ack_known_ = 0;
    const std::array<std::byte, 1> sync{std::byte{kSync}};
    SendToDfu(sync);
    std::byte reply{};
    if (!TakeByte(reply, kByteTimeout)) {
        SendToDfu(sync);
        reply = WaitForData(1, kByteTimeout)[0];
    }
    (void)AckOrNack(std::to_integer<std::uint8_t>(reply), true);
}

void Stm32UartUpdater::Connect()
{
    EnterBootloader();

    Synchronise();

    const GetAnswer answer = CmdGet();
    supported_commands_ = answer.commands;
    if (answer.version != 0x31 && answer.version != 0x33) {
        Fail("protocol version wrong: 0x{:02x}", answer.version);
    }

    const std::uint16_t id = CmdGetId();
    const auto row = std::find_if(flash_configs.begin(), flash_configs.end(),
                                  [id](const FlashConfig& config) { return config.product_id == id; });
    if (row == flash_configs.end()) {
        Fail("product ID not supported: 0x{:04x}", id);
    }
    flash_config_ = *row;
}

bool Stm32UartUpdater::ConnectDevice()
{
    reset_line_(true);
    saved_setup_ = uart_driver_.GetSetup();
    uart_driver_.Setup(rate_, hal::uart::IUartDriver::Settings::k8E1);
    // The old subscription goes only once the new one exists.
    ListenerCookie cookie = uart_driver_.SubscribeOnRx([this](std::byte byte) { OnByteReceived(byte); });
    rx_cookie_ = std::move(cookie);
    try {
        Connect();
        return true;
    } catch (const quorvel::ExceptionString& error) {
        SendFailureLog(error.what());
        return false;
    }
}

void Stm32UartUpdater::DisconnectDevice()
{
    rx_cookie_.reset();
    uart_driver_.Setup(saved_setup_.rate, saved_setup_.settings);
}

bool Stm32UartUpdater::Update(std::span<const std::byte> data, const ProgressCallback& progress)
{
    return Update(data, progress, kDefaultProgrammingAddress);
}

bool Stm32UartUpdater::Update(std::span<const std::byte> data, const ProgressCallback& progress, unsigned address)
{
    const std::lock_guard<std::mutex> lock(update_mutex_);
    return DoUpdate(data, progress, address);
}

bool Stm32UartUpdater::DoUpdate(std::span<const std::byte> data, const ProgressCallback& progress,
                                unsigned address)
{
    try {
        const std::size_t size = data.size();
        // Refused before any traffic: the trailer needs 8 bytes, the
        // bootloader writes whole words, and the erase needs the page size.
        if (size < kTrailerSize) {
            Fail("image too short: {} bytes", size);
        }
        if (size % 4 != 0) {
            Fail("image length not a multiple of 4: {} bytes", size);
        }
        if (!flash_config_ || flash_config_->page_size == 0) {
            Fail("no device identified");
        }
        if (address % kWriteUnit != 0) {
            Fail("programming address 0x{:08x} is not a multiple of {}", address, kWriteUnit);
        }
        // Anything outside flash would be erased or written in the wrong place,
        // or refused by the chip halfway through.
        const std::uint64_t last_byte = std::uint64_t(address) + size - 1;
        if (address < flash_config_->flash_start || last_byte > flash_config_->flash_end) {
            Fail("image of {} bytes at 0x{:08x} does not lie inside flash 0x{:08x} to 0x{:08x}", size, address,
                 flash_config_->flash_start, flash_config_->flash_end);
        }
        const std::size_t first_page = (address - flash_config_->flash_start) / flash_config_->page_size;
        const std::size_t last_page = (last_byte - flash_config_->flash_start) / flash_config_->page_size;
        const std::size_t pages = last_page - first_page + 1;
        const bool use_erase = (supported_commands_ & kBitErase) != 0;
        const bool use_extended_erase = !use_erase && (supported_commands_ & kBitExtendedErase) != 0;
        if (use_erase && !mass_erase_ && pages > kMaxErasePages) {
            Fail("Erase takes at most {} pages, not {}", kMaxErasePages, pages);
        }
        if (use_extended_erase && !mass_erase_ && pages > kMaxExtendedErasePages) {
            Fail("Extended Erase takes at most {} pages, not {}", kMaxExtendedErasePages, pages);
        }

        progress_ = progress;
        if (progress_) {
            progress_(IFwUpdater::State::Updating, 0);
        }
        (void)CmdGetVerRops();

        // Only the pages the image lands in: below it may lie a boot loader.
        if (use_erase) {
            std::vector<std::byte> list;
            if (!mass_erase_) {
                list.reserve(pages);
                for (std::size_t page = first_page; page <= last_page; ++page) {
                    list.push_back(std::byte(page));
                }
            }
            CmdErase(list);
        } else if (use_extended_erase) {
            std::vector<std::uint16_t> list;
            if (!mass_erase_) {
                list.reserve(pages);
                for (std::size_t page = first_page; page <= last_page; ++page) {
                    list.push_back(static_cast<std::uint16_t>(page));
                }
            }
            CmdEraseExt(list);
        } else {
            constexpr const char* kNoErase = "No erase methods";
            fmt::print("\n{}", kNoErase);
            std::fflush(stdout);
            detail::DoLog(kFailureLogLevel, kNoErase);
        }

        // The last write carries the trailer and goes last, so that an
        // interrupted write never leaves an image that carries the MCU id.
        // It starts at the last unit boundary before the trailer, as a unit
        // cannot be written twice, and is filled up to whole units with what
        // erased flash holds.
        const std::size_t body = (size - kTrailerSize) / kWriteUnit * kWriteUnit;
        std::vector<std::byte> tail(data.begin() + std::ptrdiff_t(body), data.end());
        tail[tail.size() - 4] = std::byte{mcu_id_};
        tail[tail.size() - 3] = tail[tail.size() - 2] = tail[tail.size() - 1] = std::byte{0};
        tail.resize((tail.size() + kWriteUnit - 1) / kWriteUnit * kWriteUnit, std::byte{0xFF});

        CmdWrite(address, data.first(body), size - kTrailerSize);
        CmdWrite(address + static_cast<std::uint32_t>(body), tail);

        LeaveBootloader();
        return true;
    } catch (const quorvel::ExceptionString& error) {
        SendFailureLog(error.what());
        return false;
    }
}

std::vector<std::byte> Stm32UartUpdater::GetOtp(unsigned address, unsigned long size)
{
    std::vector<std::byte> otp;
    if (size == 0) {
        return otp;
    }
    // A nonsensical size from the configuration must not decide an
    // allocation up front; the device refuses reads outside its memory.
    otp.reserve(std::min<unsigned long>(size, 64 * 1024));
    try {
        for (unsigned long offset = 0; offset < size; offset += kOtpPiece) {
            const auto n = static_cast<std::size_t>(std::min<unsigned long>(kOtpPiece, size - offset));
            const auto bytes = CmdRead(address + static_cast<std::uint32_t>(offset), n);
            otp.insert(otp.end(), bytes.begin(), bytes.end());
        }
    } catch (const quorvel::ExceptionString& error) {
        SendFailureLog(error.what());
        return {};
    }
    return otp;
}

void Stm32UartUpdater::ExitDfu(unsigned go_address, unsigned boot_mode_address)
{
    const hal::uart::UartSetup setup = uart_driver_.GetSetup();
    uart_driver_.Setup(rate_, hal::uart::IUartDriver::Settings::k8E1);
    ListenerCookie cookie = uart_driver_.SubscribeOnRx([this](std::byte byte) { OnByteReceived(byte); });
    CmdWrite(boot_mode_address, kBootModeMarker);
    CmdGo(go_address);
    cookie.reset();
    uart_driver_.Setup(setup.rate, setup.settings);
}

std::uint32_t Stm32UartUpdater::GetMcuId() const
{
    return mcu_id_;
}

void Stm32UartUpdater::SendFailureLog(const char* text)
{
    fmt::print("\n{}", text);
    std::fflush(stdout);
    char line[logger::kLogLineLength];
    const auto result = fmt::format_to_n(line, sizeof line, "{}", text);
    detail::DoLog(kFailureLogLevel, std::string_view(line, std::min(result.size, sizeof line)));
}

}  // namespace stm32_updater
