#pragma once

namespace task {

// Keeps other tasks from running on an embedded target. On the desktop host
// it excludes nothing; what it guards relies on its own atomics.
class scheduler_lock {
public:
    void lock() noexcept {}
    void unlock() noexcept {}
};

}  // namespace task

namespace context {

// There are no interrupts on the desktop host.
constexpr bool InInterruptContext() noexcept
{
    return false;
}

}  // namespace context
