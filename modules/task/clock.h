#pragma once

#include <chrono>

#include "time/time.h"

namespace task {

// Milliseconds since this function's own first call; wraps after 2^32 ms.
Milliseconds GetTimeSinceBoot();

// The task layer's clock; counts from the first call of now(), independently
// of GetTimeSinceBoot().
struct Clock {
    static Milliseconds now();
};

// Whole milliseconds from start to now, truncated, kept to 32 bits.
constexpr Milliseconds ElapsedMilliseconds(std::chrono::steady_clock::time_point start,
                                           std::chrono::steady_clock::time_point now) noexcept
{
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
    return Milliseconds(static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed.count())));
}

}  // namespace task
