#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "dispatcher/dispatcher_interface.h"

// Ids 0, 19, 200 and 238 to 255 are never handed out; 238 is the source of
// every log line. Bit i % 8 of byte i / 8 stands for id i.
inline constexpr std::array<std::uint8_t, 32> kReservedEndpointIds = {
    0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xC0, 0xFF, 0xFF,
};

// Hands out the lowest free endpoint id.
class DispatcherEndpointIdAllocator {
public:
    DispatcherEndpointIdAllocator();
    // Ids 1 to endpointCount - 1 belong to fixed endpoints and are taken too.
    explicit DispatcherEndpointIdAllocator(std::uint8_t endpointCount);

    // Throws std::bad_optional_access when every id is in use.
    Receiver GetNextDispatcherEndpointId();
    std::optional<Receiver> TryGetNextDispatcherEndpointId();
    // Checks nothing: a reserved id handed back becomes available.
    void ReturnDispatcherEndpointId(Receiver id);

private:
    std::array<std::uint8_t, 32> used_;
    std::mutex mutex_;
};
