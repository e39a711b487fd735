/*
 * Holds the routing state by which messages of one process reach their listeners: one fixed slot
 * table for ordinary listeners, another for fast ones, and per-subsystem vectors of 32-bit masks
 * that MaskOf looks up by message key. Registration hands back a cookie that ends it when
 * released. The send methods are const and may read the tables while a registration changes them,
 * so the slot members, masks and attachment flags are atomics.
 */
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dispatcher/dispatcher_interface.h"
#include "dispatcher/endpoint_id_allocator.h"
#include "task/scheduler_lock.h"

namespace dispatcher {

// Highest message id of each subsystem; 43 for any id above 12.
inline constexpr std::array<std::uint8_t, 13> kSubsystemMessageCounts = {9, 27, 4, 4, 3, 43, 9, 8, 29, 12, 99, 24, 24};
inline constexpr std::uint8_t kDefaultHighestMessageId = 43;

constexpr std::uint8_t HighestMessageId(SubsystemId id) noexcept
{
    const auto index = static_cast<std::size_t>(id);
    // Any byte value can arrive as a SubsystemId, so the bounds check keeps an unknown one from
    // reading past the table: id 12 gives 24, id 13 falls back to 43.
    return index < kSubsystemMessageCounts.size() ? kSubsystemMessageCounts[index] : kDefaultHighestMessageId;
}

class IMasterDispatcher : public IDispatcher {};

// Publish/subscribe between the modules of one process. Listeners run
// synchronously in the sender's thread. Sending takes no lock and allocates
// nothing; registration is serialised by the scheduler lock.
class Dispatcher final : public IMasterDispatcher {
public:
    // Equals the number of bits in one mask of Masks, so the two have to change together.
    static constexpr std::size_t kListenerSlots = 32;
    static constexpr std::size_t kFastListenerSlots = 8;

    // Subsystem 0 is always set up; subsystemIds adds others.
    Dispatcher(std::span<const SubsystemId> subsystemIds, std::uint8_t endpointCount);
    // Every cookie must be gone before the dispatcher is.
    ~Dispatcher() override;
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    Receiver GetNextDispatcherEndpointId() override;
    void ReturnDispatcherEndpointId(Receiver id) override;
    ListenerCookie AddListener(Receiver receiver, std::span<const MessageKey> messages,
                               IListener& listener) override;
    ListenerCookie AddFastListener(Receiver receiver, IFastListener& listener) override;
    void SendMessage(std::span<const std::byte> message) const override;
    void SendFastMessage(Receiver sender, std::span<const std::byte, 2> message) const override;
    std::vector<MessageKey> GetAllMessageIds() const override;
    bool TaskIsAttached(Receiver receiver) const override;

private:
    // A slot on its way out has a state of its own, which sets it apart from both a live slot and
    // a reusable one.
    enum SlotState : std::uint8_t { kFree = 0, kActive = 1, kRemoving = 2 };

    struct ListenerSlot {
        std::atomic<std::uint8_t> receiver{0};
        std::atomic<std::uint8_t> state{kFree};
        std::atomic<IListener*> listener{nullptr};
    };
    struct FastListenerSlot {
        std::atomic<std::uint8_t> receiver{0};
        std::atomic<IFastListener*> listener{nullptr};
    };
    using Masks = std::vector<std::atomic<std::uint32_t>>;

    void SetupSubsystem(SubsystemId id, std::uint8_t highest);
    const Masks* MasksOf(SubsystemId id) const;
    std::atomic<std::uint32_t>* MaskOf(const MessageKey& key) const;
    void RemoveListener(std::size_t slot, Receiver receiver, const std::vector<MessageKey>& messages);
    void RemoveFastListener(IFastListener* listener);

    std::array<ListenerSlot, kListenerSlots> slots_;
    // Atomics can be neither copied nor moved, so a Masks vector has to be created at its full
    // length and cannot be grown element by element.
    std::vector<std::unique_ptr<Masks>> masks_;
    std::array<FastListenerSlot, kFastListenerSlots> fast_slots_;
    task::scheduler_lock lock_;
    // One flag for each value an 8-bit Receiver can take, so indexing by an id needs no range
    // check.
    std::array<std::atomic<bool>, 256> attached_{};
    DispatcherEndpointIdAllocator allocator_;
};

}  // namespace dispatcher
