#pragma once

#include <QByteArray>
#include <QList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "hal/uart/uart_driver.h"

namespace test_support {

class Stm32BootloaderSim;

// A hal::uart::IUartDriver whose far end is a Stm32BootloaderSim, in process.
// Transmit hands each frame to the device (and records it); the device's
// answer reaches the receive callback from a delivery thread of its own, as
// from a serial driver's receiving context, after the segment's hold and, on
// a paced device, its line time. Transmit itself then takes the frame's line
// time too. After a pull-out nothing more is delivered.
class Stm32SimUartDriver : public hal::uart::IUartDriver {
public:
    explicit Stm32SimUartDriver(Stm32BootloaderSim& sim,
                                hal::uart::UartSetup initial = {Rate::kHostRate, Settings::k8E1});
    ~Stm32SimUartDriver() override;

    void Setup(Rate rate, Settings settings) override;
    hal::uart::UartSetup GetSetup() const override;
    void Transmit(std::span<const std::byte> data) override;
    int TransmitHighPriority(std::span<const std::byte, 2> data) override;
    void TransmitBreak() override;
    // One callback at a time: a new subscription replaces the old one, and
    // releasing an old cookie leaves a newer callback in place.
    ListenerCookie SubscribeOnRx(const hal::uart::RxByte_ISR& callback) override;
    ListenerCookie SubscribeOnError(const std::function<void(unsigned)>& callback) override;
    ListenerCookie SubscribeOnBreak(const std::function<void()>& callback) override;
    ListenerCookie SubscribeOnTransmitComplete(const std::function<void()>& callback) override;
    bool TransmitterActive() const override;

    // Every Transmit call, one entry each, in order.
    QList<QByteArray> frames() const;
    void clearFrames();
    QList<hal::uart::UartSetup> setupCalls() const;
    bool subscribed() const;
    // Bytes the device sent to the line (delivered or not).
    qint64 bytesToHost() const;

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        QByteArray bytes;
    };
    void deliver();

    Stm32BootloaderSim& sim_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> pending_;
    std::chrono::steady_clock::time_point last_due_{};
    bool hung_up_ = false;
    bool stop_ = false;
    hal::uart::UartSetup setup_;
    QList<hal::uart::UartSetup> setup_calls_;
    QList<QByteArray> frames_;
    qint64 bytes_to_host_ = 0;

    mutable std::mutex callback_mutex_;
    hal::uart::RxByte_ISR callback_;
    unsigned generation_ = 0;

    std::thread thread_;
};

}  // namespace test_support
