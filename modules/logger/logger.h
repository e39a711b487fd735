#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "dispatcher/dispatcher_interface.h"

class MessageHelper;

namespace common {
using log_level_t = std::uint8_t;
}  // namespace common

namespace detail {
// Sends text as a log message of subsystem 0 through the registered logger;
// does nothing while none is registered.
void DoLog(common::log_level_t level, std::string_view text);
}  // namespace detail

namespace logger {

inline constexpr std::size_t kLogLineLength = 100;
// Source endpoint of every log message, whoever sends it.
inline constexpr Receiver kLogReceiver{0xEE};
inline constexpr SubsystemId kLogSubsystem{0};
inline constexpr MessageId kLogMessageId{7};

// The system's log sink. The first logger constructed while none is
// registered becomes the registered one.
class Logger {
public:
    explicit Logger(MessageHelper& helper);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    static void DoLog(common::log_level_t level, std::string_view text) { detail::DoLog(level, text); }
    MessageHelper& Helper() const { return helper_; }

private:
    MessageHelper& helper_;
};

// Formats into a 100-character buffer, keeping the first 100 characters.
template <typename... Args>
void Log(common::log_level_t level, fmt::format_string<Args...> format, Args&&... args)
{
    char buffer[kLogLineLength];
    const auto result = fmt::format_to_n(buffer, sizeof buffer, format, std::forward<Args>(args)...);
    detail::DoLog(level, std::string_view(buffer, std::min(result.size, sizeof buffer)));
}

}  // namespace logger

// Assertion hook of the embedded modules: logs, then halts for ever.
extern "C" [[noreturn]] void __assert_func(const char* file, int line, const char* function,
                                           const char* expression);
