/*
 * Routes messages to registered listeners, with no lock on the send path. Each subsystem has a
 * table with one 32-bit mask per message id, in which bit n stands for listener slot n.
 * AddListener and RemoveListener take lock_ and change a slot and its bits; SendMessage reads one
 * mask and calls the listeners whose slots are active and whose receiver fits. Fast listeners have
 * slots of their own without masks. Both kinds of registration return a cookie that carries the
 * matching removal as its callback.
 */
#include "dispatcher/dispatcher.h"

#include <bit>
#include <mutex>

namespace dispatcher {

namespace {

std::uint8_t ToByte(std::byte b)
{
    return std::to_integer<std::uint8_t>(b);
}

}  // namespace

Dispatcher::Dispatcher(std::span<const SubsystemId> subsystemIds, std::uint8_t endpointCount)
    : allocator_(endpointCount)
{
    // Subsystem 0 is set up even when the caller lists none.
    SetupSubsystem(SubsystemId{0}, HighestMessageId(SubsystemId{0}));
    for (const SubsystemId id : subsystemIds) {
        SetupSubsystem(id, HighestMessageId(id));
    }
}

Dispatcher::~Dispatcher() = default;

// Here highest is itself a valid id, so 200 gives 201 masks; the addition is done in size_t, so
// 255 gives 256 and does not wrap to 0. With subsystems 0 and 5 alone, entries 1 to 4 stay null.
// Senders read masks_ without the lock, so it must not be resized once messages flow.
void Dispatcher::SetupSubsystem(SubsystemId id, std::uint8_t highest)
{
    const auto index = static_cast<std::size_t>(id);
    if (masks_.size() <= index) {
        masks_.resize(index + 1);
    }
    masks_[index] = std::make_unique<Masks>(std::size_t(highest) + 1);
}

const Dispatcher::Masks* Dispatcher::MasksOf(SubsystemId id) const
{
    const auto index = static_cast<std::size_t>(id);
    return index < masks_.size() ? masks_[index].get() : nullptr;
}

// Null for a subsystem that was not set up and for an id above its highest. The cast lets the
// const send path and the registration share this lookup.
std::atomic<std::uint32_t>* Dispatcher::MaskOf(const MessageKey& key) const
{
    const Masks* masks = MasksOf(key.first);
    const auto message = static_cast<std::size_t>(key.second);
    if (masks == nullptr || message >= masks->size()) {
        return nullptr;
    }
    return const_cast<std::atomic<std::uint32_t>*>(&(*masks)[message]);
}

Receiver Dispatcher::GetNextDispatcherEndpointId()
{
    return allocator_.GetNextDispatcherEndpointId();
}

void Dispatcher::ReturnDispatcherEndpointId(Receiver id)
{
    allocator_.ReturnDispatcherEndpointId(id);
}

ListenerCookie Dispatcher::AddListener(Receiver receiver, std::span<const MessageKey> messages,
                                       IListener& listener)
{
    const std::lock_guard guard(lock_);
    std::size_t slot = 0;
    while (slot < slots_.size() && slots_[slot].state.load(std::memory_order_acquire) != kFree) {
        ++slot;
    }
    // A full table gives an empty cookie, as does an unknown message below, so the caller has to
    // check what it gets.
    if (slot == slots_.size()) {
        return {};
    }
    // Checked before anything is set, so that a refused registration leaves
    // nothing behind and no message reaches it meanwhile.
    for (const MessageKey& key : messages) {
        if (MaskOf(key) == nullptr) {
            return {};
        }
    }
    ListenerSlot& s = slots_[slot];
    s.receiver.store(static_cast<std::uint8_t>(receiver), std::memory_order_relaxed);
    s.listener.store(&listener, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Stored after the receiver and the listener: a sender that sees kActive through its acquire
    // load sees those two values as well.
    s.state.store(kActive, std::memory_order_release);

    // One bit per slot, so slot 3 gives 8; a 32-bit mask has room for 32 slots at most.
    const std::uint32_t bit = 1u << slot;
    for (const MessageKey& key : messages) {
        MaskOf(key)->fetch_or(bit);
    }
    // Receiver 0 is not recorded as an attached endpoint.
    if (static_cast<std::uint8_t>(receiver) != 0) {
        attached_[static_cast<std::uint8_t>(receiver)].store(true);
    }
    // The keys are copied because the caller's span may be gone by the time of removal. The
    // callback also holds this, so the dispatcher must outlive the cookie.
    return CreateListenerCookie(
        [this, slot, receiver, kept = std::vector<MessageKey>(messages.begin(), messages.end())](int*) {
            RemoveListener(slot, receiver, kept);
        });
}

void Dispatcher::RemoveListener(std::size_t slot, Receiver receiver, const std::vector<MessageKey>& messages)
{
    const std::lock_guard guard(lock_);
    ListenerSlot& s = slots_[slot];
    // The state changes before the bits are cleared, so a sender that read the mask earlier but
    // checks the state after this skips the slot. kFree comes last, since it offers the slot for
    // reuse.
    s.state.store(kRemoving, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::uint32_t bit = 1u << slot;
    for (const MessageKey& key : messages) {
        MaskOf(key)->fetch_and(~bit);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The endpoint stays attached while another of its listeners remains.
    const auto id = static_cast<std::uint8_t>(receiver);
    if (id != 0) {
        bool other = false;
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            other = other || (i != slot && slots_[i].state.load(std::memory_order_acquire) == kActive &&
                              slots_[i].receiver.load(std::memory_order_relaxed) == id);
        }
        attached_[id].store(other);
    }
    s.listener.store(nullptr, std::memory_order_relaxed);
    s.state.store(kFree, std::memory_order_release);
}

ListenerCookie Dispatcher::AddFastListener(Receiver receiver, IFastListener& listener)
{
    const std::lock_guard guard(lock_);
    // A listener can be registered only once, because RemoveFastListener finds its slot by address
    // and one cookie would end both registrations.
    for (const FastListenerSlot& s : fast_slots_) {
        if (s.listener.load(std::memory_order_relaxed) == &listener) {
            return {};
        }
    }
    for (FastListenerSlot& s : fast_slots_) {
        if (s.listener.load(std::memory_order_relaxed) == nullptr) {
            s.receiver.store(static_cast<std::uint8_t>(receiver), std::memory_order_relaxed);
            // A pointer that is not null marks the slot as used, so it is stored last, with
            // release; SendFastMessage reads the receiver only after it has loaded the pointer.
            s.listener.store(&listener, std::memory_order_release);
            return CreateListenerCookie([this, pointer = &listener](int*) { RemoveFastListener(pointer); });
        }
    }
    return {};
}

void Dispatcher::RemoveFastListener(IFastListener* listener)
{
    const std::lock_guard guard(lock_);
    for (FastListenerSlot& s : fast_slots_) {
        if (s.listener.load(std::memory_order_relaxed) == listener) {
            s.listener.store(nullptr, std::memory_order_release);
        }
    }
}

void Dispatcher::SendMessage(std::span<const std::byte> message) const
{
    // Messages shorter than the header are dropped without notice, as are those with an unknown
    // subsystem or id below.
    if (message.size() < kMessageHeaderSize) {
        return;
    }
    const std::atomic<std::uint32_t>* mask =
        MaskOf({SubsystemId{ToByte(message[0])}, MessageId{ToByte(message[1])}});
    if (mask == nullptr) {
        return;
    }
    // One reading serves the whole send, so a listener whose bit is set later does not get this
    // message.
    std::uint32_t bits = mask->load();
    const std::uint8_t destination = ToByte(message[2]);
    const std::uint8_t source = ToByte(message[3]);
    while (bits != 0) {
        const auto slot = static_cast<std::size_t>(std::countr_zero(bits));
        // Clears the lowest set bit: 1010 in binary gives slot 1 and leaves 1000, which gives slot
        // 3. Listeners are therefore called in slot order.
        bits &= bits - 1;
        const ListenerSlot& s = slots_[slot];
        if (s.state.load(std::memory_order_acquire) != kActive) {
            continue;
        }
        const std::uint8_t receiver = s.receiver.load(std::memory_order_relaxed);
        // No endpoint receives its own messages.
        if (receiver == source) {
            continue;
        }
        // Destination 0 reaches all subscribers, and receiver 0 also hears what is meant for
        // others: a message to 5 goes to receivers 5 and 0.
        if (destination != 0 && receiver != destination && receiver != 0) {
            continue;
        }
        if (IListener* listener = s.listener.load(std::memory_order_relaxed)) {
            listener->OnMessage(message);
        }
    }
}

// There is no destination or message filter here; only listeners with the sender's own receiver id
// are passed over.
void Dispatcher::SendFastMessage(Receiver sender, std::span<const std::byte, 2> message) const
{
    for (const FastListenerSlot& s : fast_slots_) {
        IFastListener* listener = s.listener.load(std::memory_order_acquire);
        if (listener != nullptr && s.receiver.load(std::memory_order_relaxed) != static_cast<std::uint8_t>(sender)) {
            listener->OnFastMessage(sender, message);
        }
    }
}

// Lists each id that has a mask, whether or not anyone listens to it, ordered by subsystem and
// then by message.
std::vector<MessageKey> Dispatcher::GetAllMessageIds() const
{
    std::vector<MessageKey> ids;
    for (std::size_t subsystem = 0; subsystem < masks_.size(); ++subsystem) {
        if (!masks_[subsystem]) {
            continue;
        }
        for (std::size_t message = 0; message < masks_[subsystem]->size(); ++message) {
            ids.emplace_back(SubsystemId{static_cast<std::uint8_t>(subsystem)},
                             MessageId{static_cast<std::uint8_t>(message)});
        }
    }
    return ids;
}

// Reflects AddListener only: an endpoint with nothing but a fast listener is not marked as
// attached.
bool Dispatcher::TaskIsAttached(Receiver receiver) const
{
    return attached_[static_cast<std::uint8_t>(receiver)].load();
}

}  // namespace dispatcher
