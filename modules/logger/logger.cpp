/*
 * Turns log lines into dispatcher messages and sends them through the helper of the registered
 * logger. The assertion hook takes the same path before it halts.
 */
#include "logger/logger.h"

#include <array>
#include <atomic>
#include <cstring>

#include "dispatcher/message_helper.h"
#include "task/scheduler_lock.h"
#include "time/time.h"

namespace {

std::atomic<logger::Logger*> registered_logger{nullptr};

constexpr std::size_t kLogHeaderSize = 6;
constexpr std::size_t kMaxMessageSize = 255;

}  // namespace

namespace logger {

Logger::Logger(MessageHelper& helper) : helper_(helper)
{
    // Not const, because a failed exchange writes the pointer it found into it; the logger already
    // registered then stays in place.
    Logger* none = nullptr;
    registered_logger.compare_exchange_strong(none, this);
}

Logger::~Logger()
{
    registered_logger.store(nullptr);
}

}  // namespace logger

namespace detail {

void DoLog(common::log_level_t level, std::string_view text)
{
    const logger::Logger* logger = registered_logger.load();
    if (logger == nullptr) {
        return;
    }
    // Up to 249 characters fit: with the 6 header bytes that makes 255, and the length still fits
    // its single byte.
    if (text.size() + kLogHeaderSize > kMaxMessageSize) {
        // ReportOverflow comes back here through logger::Log, but that text is cut to 100
        // characters, so it passes the check and the recursion ends.
        logger->Helper().ReportOverflow(logger::kLogSubsystem, logger::kLogMessageId, "LogMessage");
        return;
    }
    std::array<std::byte, kMaxMessageSize> message;
    message[0] = std::byte{static_cast<std::uint8_t>(logger::kLogSubsystem)};
    message[1] = std::byte{static_cast<std::uint8_t>(logger::kLogMessageId)};
    message[2] = std::byte{0};
    message[3] = std::byte{static_cast<std::uint8_t>(logger::kLogReceiver)};
    message[4] = std::byte{level};
    message[5] = std::byte{static_cast<std::uint8_t>(text.size())};
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) {
        std::memcpy(message.data() + kLogHeaderSize, text.data(), text.size());
    }
    logger->Helper().DoSend(std::span<const std::byte>(message.data(), kLogHeaderSize + text.size()));
}

}  // namespace detail

extern "C" void __assert_func(const char* file, int line, const char* /*function*/, const char* expression)
{
    logger::Log(3, "Assert: {}:{}, {}", file != nullptr ? file : "", line, expression != nullptr ? expression : "");
    for (;;) {
        // In an interrupt the loop spins without calling delay; elsewhere it waits a second per
        // round. It has no exit, as [[noreturn]] demands.
        if (context::InInterruptContext()) {
            continue;
        }
        quorvel::time::delay(std::chrono::microseconds(1'000'000));
    }
}
