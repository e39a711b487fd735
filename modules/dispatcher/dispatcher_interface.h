#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "dispatcher/listener_cookie.h"

// Message header, one byte each:
//   0 SubsystemId, 1 MessageId, 2 destination Receiver (0: every endpoint),
//   3 source Receiver, then the payload.
enum class SubsystemId : std::uint8_t {};
enum class MessageId : std::uint8_t {};
// An endpoint id. As a destination 0 means every endpoint; as a listener's
// own id 0 means a listener that takes messages for every destination.
enum class Receiver : std::uint8_t {};

inline constexpr std::size_t kMessageHeaderSize = 4;

using MessageKey = std::pair<SubsystemId, MessageId>;

class IListener {
public:
    // The whole message, header included.
    virtual void OnMessage(std::span<const std::byte> message) = 0;

protected:
    ~IListener() = default;
};

class IFastListener {
public:
    virtual void OnFastMessage(Receiver sender, std::span<const std::byte, 2> message) = 0;

protected:
    ~IFastListener() = default;
};

class IDispatcher {
public:
    virtual Receiver GetNextDispatcherEndpointId() = 0;
    virtual void ReturnDispatcherEndpointId(Receiver id) = 0;
    // An empty cookie means that nothing was registered.
    virtual ListenerCookie AddListener(Receiver receiver, std::span<const MessageKey> messages,
                                       IListener& listener) = 0;
    virtual ListenerCookie AddFastListener(Receiver receiver, IFastListener& listener) = 0;
    virtual void SendMessage(std::span<const std::byte> message) const = 0;
    virtual void SendFastMessage(Receiver sender, std::span<const std::byte, 2> message) const = 0;
    virtual std::vector<MessageKey> GetAllMessageIds() const = 0;
    virtual bool TaskIsAttached(Receiver receiver) const = 0;
    virtual ~IDispatcher() = default;
};
