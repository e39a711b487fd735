/*
 * Tracks the endpoint ids in use as a 256-bit map behind a mutex and hands out the first clear
 * bit.
 */
#include "dispatcher/endpoint_id_allocator.h"

#include <bit>

DispatcherEndpointIdAllocator::DispatcherEndpointIdAllocator() : used_(kReservedEndpointIds) {}

DispatcherEndpointIdAllocator::DispatcherEndpointIdAllocator(std::uint8_t endpointCount)
    : used_(kReservedEndpointIds)
{
    // With endpointCount 10, ids 1 to 7 complete byte 0 and ids 8 and 9 set the low bits of byte
    // 1, so the first id handed out is 10. A count of 0 or 1 takes nothing.
    for (unsigned id = 1; id < endpointCount; ++id) {
        used_[id / 8] |= static_cast<std::uint8_t>(1u << (id % 8));
    }
}

Receiver DispatcherEndpointIdAllocator::GetNextDispatcherEndpointId()
{
    return TryGetNextDispatcherEndpointId().value();
}

std::optional<Receiver> DispatcherEndpointIdAllocator::TryGetNextDispatcherEndpointId()
{
    const std::lock_guard lock(mutex_);
    for (unsigned byte = 0; byte < used_.size(); ++byte) {
        if (used_[byte] == 0xFF) {
            continue;
        }
        // The byte is not 0xFF here, so the bit is at most 7. A first byte of 0x01 has one
        // trailing one, which gives id 1.
        const unsigned bit = static_cast<unsigned>(std::countr_one(used_[byte]));
        used_[byte] |= static_cast<std::uint8_t>(1u << bit);
        return Receiver{static_cast<std::uint8_t>(byte * 8 + bit)};
    }
    return std::nullopt;
}

void DispatcherEndpointIdAllocator::ReturnDispatcherEndpointId(Receiver id)
{
    const std::lock_guard lock(mutex_);
    const auto value = static_cast<unsigned>(id);
    used_[value / 8] &= static_cast<std::uint8_t>(~(1u << (value % 8)));
}
