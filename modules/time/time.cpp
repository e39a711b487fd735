/*
 * Sleeps the calling thread and derives timestamps from the task layer's millisecond count.
 */
#include "time/time.h"

#include <thread>

#include "task/clock.h"

namespace quorvel::time {

void delay(Microseconds duration)
{
    if (duration.count() == 0) {
        return;
    }
    std::this_thread::sleep_for(duration);
}

std::uint32_t GetTimestamp()
{
    // 4,294,968 ms wraps to 704.
    return TimestampFromMilliseconds(task::GetTimeSinceBoot());
}

}  // namespace quorvel::time
