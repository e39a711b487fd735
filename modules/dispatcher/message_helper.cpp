/*
 * Ties one endpoint to the dispatcher and builds the standard replies it sends. The constructors
 * all end in the one that takes listener, id and messages, which registers through
 * SetHandledMessages and keeps the cookie. Replies are laid out in stack arrays with id_ as their
 * source and leave through DoSend.
 */
#include "dispatcher/message_helper.h"

#include <array>

#include "logger/logger.h"

namespace {

// Takes every message and ignores it: the default listener of a helper that
// only sends.
class DummyListener final : public IListener {
public:
    void OnMessage(std::span<const std::byte>) override {}
};

// Shared by every helper built without a listener. It has no state, so calls from several threads
// cannot disturb each other.
DummyListener dummy_listener;

constexpr std::uint8_t kOkResponse = 1;
constexpr std::uint8_t kFailResponse = 2;
constexpr std::uint8_t kSizeError = 5;

constexpr std::byte B(std::uint8_t value)
{
    return std::byte{value};
}
template <typename T>
constexpr std::byte B(T id)
{
    return std::byte{static_cast<std::uint8_t>(id)};
}

// This and the two readers below index the header unchecked, so a request must hold at least its
// four header bytes.
Receiver SenderOf(const MessageHelper::Message& request)
{
    return Receiver{std::to_integer<std::uint8_t>(request[3])};
}
SubsystemId SubsystemOf(const MessageHelper::Message& request)
{
    return SubsystemId{std::to_integer<std::uint8_t>(request[0])};
}
MessageId MessageIdOf(const MessageHelper::Message& request)
{
    return MessageId{std::to_integer<std::uint8_t>(request[1])};
}

}  // namespace

// A helper that only sends still goes through AddListener, with an empty message list.
MessageHelper::MessageHelper(IDispatcher& dispatcher)
    : MessageHelper(dispatcher, dummy_listener, dispatcher.GetNextDispatcherEndpointId(), {})
{
}

MessageHelper::MessageHelper(IDispatcher& dispatcher, Receiver id)
    : MessageHelper(dispatcher, dummy_listener, id, {})
{
}

MessageHelper::MessageHelper(IDispatcher& dispatcher, IListener& listener, Messages messages)
    : MessageHelper(dispatcher, listener, dispatcher.GetNextDispatcherEndpointId(), messages)
{
}

MessageHelper::MessageHelper(IDispatcher& dispatcher, IListener& listener, Receiver id, Messages messages)
    : dispatcher_(dispatcher), id_(id), listener_(&listener)
{
    SetHandledMessages(messages);
}

MessageHelper::~MessageHelper()
{
    dispatcher_.ReturnDispatcherEndpointId(id_);
    cookie_.reset();
}

void MessageHelper::SetHandledMessages(Messages messages)
{
    // Released before the new call: plain assignment would run the old unregister function only
    // after AddListener had returned, and both registrations would exist for a while. Messages
    // sent between the two steps do not reach this listener.
    cookie_.reset();
    cookie_ = dispatcher_.AddListener(id_, messages, *listener_);
}

void MessageHelper::SendOkResponse(Receiver to, SubsystemId subsystem, MessageId message) const
{
    // Endpoint 30 confirming message 7 of subsystem 2 to endpoint 20 sends the bytes 0, 1, 20, 30,
    // 2, 7: a header of its own, then the ids of the confirmed message as payload.
    const std::array<std::byte, 6> response{B(0), B(kOkResponse), B(to), B(id_), B(subsystem), B(message)};
    DoSend(response);
}

void MessageHelper::SendOkResponse(const Message& request) const
{
    SendOkResponse(SenderOf(request), SubsystemOf(request), MessageIdOf(request));
}

void MessageHelper::SendFailResponse(Receiver to, SubsystemId subsystem, MessageId message,
                                     std::uint32_t code) const
{
    // The code follows the ids with its least significant byte first: 0x12345678 goes out as 78 56
    // 34 12.
    const std::array<std::byte, 10> response{
        B(0),
        B(kFailResponse),
        B(to),
        B(id_),
        B(subsystem),
        B(message),
        B(static_cast<std::uint8_t>(code)),
        B(static_cast<std::uint8_t>(code >> 8)),
        B(static_cast<std::uint8_t>(code >> 16)),
        B(static_cast<std::uint8_t>(code >> 24)),
    };
    DoSend(response);
}

void MessageHelper::SendFailResponse(const Message& request, std::uint32_t code) const
{
    SendFailResponse(SenderOf(request), SubsystemOf(request), MessageIdOf(request), code);
}

void MessageHelper::SendSizeError(const Message& request, std::uint8_t first, std::uint8_t second) const
{
    // The first two request bytes are its subsystem and message id and are copied as they are,
    // while the request's source becomes the destination.
    const std::array<std::byte, 8> response{
        B(0), B(kSizeError), B(SenderOf(request)), B(id_), request[0], request[1], B(first), B(second),
    };
    DoSend(response);
}

void MessageHelper::DoSend(const Message& message) const
{
    dispatcher_.SendMessage(message);
}

void MessageHelper::ReportOverflow(SubsystemId subsystem, MessageId message, std::string_view what) const
{
    // The ids are converted to unsigned because fmt has no built-in formatting for scoped enums.
    logger::Log(3, "Message size overflow, message subsystem/ID {}:{} ({})", static_cast<unsigned>(subsystem),
                static_cast<unsigned>(message), what);
}
