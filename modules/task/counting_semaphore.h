#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <QDeadlineTimer>
#include <QSemaphore>

#include "time/time.h"

namespace task {

// Counting semaphore of the task layer. The maximum is nominal: release() does
// not cap the count.
template <std::ptrdiff_t LeastMaxValue>
class counting_semaphore {
public:
    explicit counting_semaphore(long count) : semaphore_(std::make_unique<QSemaphore>(static_cast<int>(count))) {}
    counting_semaphore(const counting_semaphore&) = delete;
    counting_semaphore& operator=(const counting_semaphore&) = delete;

    static constexpr std::ptrdiff_t max() noexcept { return LeastMaxValue; }

    void release(long n = 1) noexcept { semaphore_->release(static_cast<int>(n)); }
    void acquire() noexcept { semaphore_->acquire(); }
    bool try_acquire() noexcept { return semaphore_->tryAcquire(); }

    // The count is read as signed: 0 is a single attempt, and 2^31 ms or more
    // (negative) waits without limit.
    bool try_acquire_for_ms(Milliseconds timeout) noexcept
    {
        const auto msecs = static_cast<std::int32_t>(timeout.count());
        // QDeadlineTimer takes only -1 for "never"; other negatives would be
        // deadlines already past.
        if (msecs < 0) {
            return semaphore_->tryAcquire(1, -1);
        }
        const QDeadlineTimer deadline(static_cast<qint64>(msecs), Qt::CoarseTimer);
        return semaphore_->tryAcquire(1, static_cast<int>(deadline.remainingTime()));
    }

private:
    std::unique_ptr<QSemaphore> semaphore_;
};

using binary_semaphore = counting_semaphore<1>;

}  // namespace task
