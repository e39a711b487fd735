/*
 * Measures elapsed milliseconds on the steady clock, which changes to the system time don't move.
 */
#include "task/clock.h"

namespace task {

Milliseconds GetTimeSinceBoot()
{
    // Set once, even if threads race here.
    static const auto start = std::chrono::steady_clock::now();
    return ElapsedMilliseconds(start, std::chrono::steady_clock::now());
}

Milliseconds Clock::now()
{
    static const auto start = std::chrono::steady_clock::now();
    return ElapsedMilliseconds(start, std::chrono::steady_clock::now());
}

}  // namespace task
