#pragma once

#include <chrono>
#include <cstdint>

// Every time-out of the embedded modules.
using Milliseconds = std::chrono::duration<std::uint32_t, std::milli>;

namespace quorvel::time {

using Microseconds = std::chrono::duration<std::uint32_t, std::micro>;
using Nanoseconds = std::chrono::duration<std::uint32_t, std::nano>;

// Sleeps the calling thread; 0 returns at once without yielding.
void delay(Microseconds duration);

// Microsecond-scaled timestamp with millisecond resolution; wraps after
// 4,294,967 ms.
std::uint32_t GetTimestamp();
constexpr std::uint32_t TimestampFromMilliseconds(Milliseconds since_boot) noexcept
{
    return since_boot.count() * 1000u;
}

// Time between two timestamps, correct across one wrap of the counter.
class TimestampDifference {
public:
    constexpr TimestampDifference(std::uint32_t earlier, std::uint32_t later) noexcept
        : microseconds_(later - earlier)
    {
    }

    constexpr Microseconds ToMicroseconds() const noexcept { return Microseconds(microseconds_); }
    // Saturates at the largest 32-bit count (about 4.29 s) instead of wrapping.
    constexpr Nanoseconds ToNanoseconds() const noexcept
    {
        constexpr std::uint32_t kLimit = UINT32_MAX / 1000u;
        return Nanoseconds(microseconds_ > kLimit ? UINT32_MAX : microseconds_ * 1000u);
    }

private:
    std::uint32_t microseconds_;
};

}  // namespace quorvel::time
