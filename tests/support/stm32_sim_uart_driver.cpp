/*
 * Puts a simulated STM32 device behind a UART driver interface, using two threads. The thread that
 * calls Transmit records the frame, passes it to the simulator and queues the answer with due
 * times; the delivery thread waits for those times and feeds the bytes singly to the receive
 * callback. One mutex guards the queue, records and flags, another the callback and its
 * generation; deliver lets go of the first before it takes the second.
 */
#include "stm32_sim_uart_driver.h"

#include "stm32_bootloader_sim.h"

#include <algorithm>

namespace test_support {

using Clock = std::chrono::steady_clock;

// The class declares thread_ last, so the queue, mutexes and flags exist before deliver starts to
// use them.
Stm32SimUartDriver::Stm32SimUartDriver(Stm32BootloaderSim& sim, hal::uart::UartSetup initial)
    : sim_(sim), setup_(initial), thread_([this] { deliver(); })
{
}

Stm32SimUartDriver::~Stm32SimUartDriver()
{
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Stm32SimUartDriver::Setup(Rate rate, Settings settings)
{
    const std::lock_guard lock(mutex_);
    setup_ = {rate, settings};
    setup_calls_.append(setup_);
}

hal::uart::UartSetup Stm32SimUartDriver::GetSetup() const
{
    const std::lock_guard lock(mutex_);
    return setup_;
}

void Stm32SimUartDriver::Transmit(std::span<const std::byte> data)
{
    const QByteArray frame(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
    {
        const std::lock_guard lock(mutex_);
        frames_.append(frame);
        if (hung_up_)
            return;
    }
    // Sleeping without the lock lets deliver and the getters go on meanwhile.
    std::this_thread::sleep_for(sim_.lineTime(frame.size()));
    const auto segments = sim_.receive(frame);
    {
        const std::lock_guard lock(mutex_);
        for (const auto& segment : segments) {
            if (hung_up_)
                break;
            if (!segment.bytes.isEmpty()) {
                // A segment starts once its hold is over and the line is free. With the line busy
                // until 10 ms, a segment queued at 5 ms with a 2 ms hold and 3 ms of line time is
                // due at max(10, 7) + 3 = 13 ms. Due times thus never fall along the queue, and
                // deliver need only look at its front.
                last_due_ = std::max(last_due_, Clock::now() + segment.hold) + sim_.lineTime(segment.bytes.size());
                pending_.push_back({last_due_, segment.bytes});
                bytes_to_host_ += segment.bytes.size();
            }
            hung_up_ = segment.hang_up;
        }
    }
    wake_.notify_all();
}

int Stm32SimUartDriver::TransmitHighPriority(std::span<const std::byte, 2>)
{
    return 0;
}

void Stm32SimUartDriver::TransmitBreak() {}

ListenerCookie Stm32SimUartDriver::SubscribeOnRx(const hal::uart::RxByte_ISR& callback)
{
    const std::lock_guard lock(callback_mutex_);
    callback_ = callback;
    const unsigned generation = ++generation_;
    return CreateListenerCookie([this, generation](int*) {
        const std::lock_guard lock(callback_mutex_);
        // With two subscriptions, releasing the first cookie finds generation 2 instead of 1 and
        // leaves the second callback alone.
        if (generation_ == generation)
            callback_ = nullptr;
    });
}

ListenerCookie Stm32SimUartDriver::SubscribeOnError(const std::function<void(unsigned)>&)
{
    return {};
}

ListenerCookie Stm32SimUartDriver::SubscribeOnBreak(const std::function<void()>&)
{
    return {};
}

ListenerCookie Stm32SimUartDriver::SubscribeOnTransmitComplete(const std::function<void()>&)
{
    return {};
}

bool Stm32SimUartDriver::TransmitterActive() const
{
    return false;
}

QList<QByteArray> Stm32SimUartDriver::frames() const
{
    const std::lock_guard lock(mutex_);
    return frames_;
}

void Stm32SimUartDriver::clearFrames()
{
    const std::lock_guard lock(mutex_);
    frames_.clear();
}

QList<hal::uart::UartSetup> Stm32SimUartDriver::setupCalls() const
{
    const std::lock_guard lock(mutex_);
    return setup_calls_;
}

bool Stm32SimUartDriver::subscribed() const
{
    const std::lock_guard lock(callback_mutex_);
    return bool(callback_);
}

qint64 Stm32SimUartDriver::bytesToHost() const
{
    const std::lock_guard lock(mutex_);
    return bytes_to_host_;
}

void Stm32SimUartDriver::deliver()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stop_)
            return;
        if (pending_.empty()) {
            wake_.wait(lock);
            continue;
        }
        if (Clock::now() < pending_.front().due) {
            wake_.wait_until(lock, pending_.front().due);
            continue;
        }
        const QByteArray bytes = pending_.front().bytes;
        pending_.pop_front();
        // Unlocked during the callback, which may then call Transmit without a deadlock on mutex_.
        lock.unlock();
        {
            const std::lock_guard callback_lock(callback_mutex_);
            if (callback_) {
                for (const char c : bytes)
                    callback_(std::byte(c));
            }
        }
        lock.lock();
    }
}

}  // namespace test_support
