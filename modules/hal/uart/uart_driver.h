/*
 * Abstract interface of a serial port driver: configuration, sending, and callbacks for received
 * bytes and line events. Each subscription returns a cookie whose release ends it, so a caller
 * must keep the cookie for as long as it wants to be called.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "dispatcher/listener_cookie.h"

namespace hal::uart {

// Called once per received byte, in order, from the driver's receiving
// context. Must not block.
using RxByte_ISR = std::function<void(std::byte)>;

// Declared ahead because GetSetup returns it, while its members need the enums nested in
// IUartDriver.
struct UartSetup;

class IUartDriver {
public:
    enum class Rate : std::uint32_t {
        kBootloaderRate = 1,
        kHostRate = 4,
    };
    enum class Settings : std::uint32_t {
        k8E1 = 1,
    };

    virtual void Setup(Rate rate, Settings settings) = 0;
    virtual UartSetup GetSetup() const = 0;
    virtual void Transmit(std::span<const std::byte> data) = 0;
    // The extent is part of the type, so a span of run-time length has to be narrowed to exactly
    // two bytes first.
    virtual int TransmitHighPriority(std::span<const std::byte, 2> data) = 0;
    virtual void TransmitBreak() = 0;
    virtual ListenerCookie SubscribeOnRx(const RxByte_ISR& callback) = 0;
    virtual ListenerCookie SubscribeOnError(const std::function<void(unsigned)>& callback) = 0;
    virtual ListenerCookie SubscribeOnBreak(const std::function<void()>& callback) = 0;
    virtual ListenerCookie SubscribeOnTransmitComplete(const std::function<void()>& callback) = 0;
    virtual bool TransmitterActive() const = 0;
    virtual ~IUartDriver() = default;
};

struct UartSetup {
    IUartDriver::Rate rate;
    IUartDriver::Settings settings;
};

}  // namespace hal::uart
