#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "dispatcher/dispatcher_interface.h"

// One endpoint of the dispatcher: its own id, its listener registration and
// the standard responses of subsystem 0.
class MessageHelper {
public:
    using Messages = std::span<const MessageKey>;
    using Message = std::span<const std::byte>;

    explicit MessageHelper(IDispatcher& dispatcher);
    MessageHelper(IDispatcher& dispatcher, Receiver id);
    MessageHelper(IDispatcher& dispatcher, IListener& listener, Messages messages);
    MessageHelper(IDispatcher& dispatcher, IListener& listener, Receiver id, Messages messages);
    ~MessageHelper();
    MessageHelper(const MessageHelper&) = delete;
    MessageHelper& operator=(const MessageHelper&) = delete;

    // Removes the current registration, then registers for messages. When the
    // new registration is refused the helper receives nothing.
    void SetHandledMessages(Messages messages);

    Receiver GetId() const { return id_; }
    bool IsRegistered() const { return cookie_ != nullptr; }

    void SendOkResponse(Receiver to, SubsystemId subsystem, MessageId message) const;
    void SendOkResponse(const Message& request) const;
    void SendFailResponse(Receiver to, SubsystemId subsystem, MessageId message, std::uint32_t code) const;
    void SendFailResponse(const Message& request, std::uint32_t code) const;
    void SendSizeError(const Message& request, std::uint8_t first, std::uint8_t second) const;
    void DoSend(const Message& message) const;
    void ReportOverflow(SubsystemId subsystem, MessageId message, std::string_view what) const;

private:
    IDispatcher& dispatcher_;
    Receiver id_;
    IListener* listener_;
    ListenerCookie cookie_;
};
