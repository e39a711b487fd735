// Cost of the dispatcher's lock-free send path.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "dispatcher/dispatcher.h"

namespace {

// Does next to nothing for a message, so that the time measured is the dispatcher's; the count
// shows afterwards that the deliveries took place.
class Counter final : public IListener {
public:
    unsigned long calls = 0;
    void OnMessage(std::span<const std::byte>) override { ++calls; }
};

double NanosecondsPerSend(int listeners, bool subscribed)
{
    dispatcher::Dispatcher d({}, 1);
    std::vector<std::unique_ptr<Counter>> counters;
    // Declared after the dispatcher and the counters, so the cookies are destroyed first, while
    // both still exist.
    std::vector<ListenerCookie> cookies;
    const MessageKey key{SubsystemId{0}, MessageId{3}};
    const MessageKey other{SubsystemId{0}, MessageId{4}};
    for (int i = 0; i < listeners; ++i) {
        // The dispatcher keeps the listener's address, so each counter has its own allocation,
        // which stays put when the vector grows.
        counters.push_back(std::make_unique<Counter>());
        cookies.push_back(d.AddListener(Receiver{static_cast<std::uint8_t>(i + 1)},
                                        std::span(subscribed ? &key : &other, 1), *counters.back()));
    }
    // Subsystem 0, message 3, destination 0 for all, source 200. The receivers are numbered from 1
    // to at most 32, so none is skipped as the sender. Unsubscribed listeners register for message
    // 4 and leave the mask of 3 empty.
    const std::byte message[8]{std::byte{0}, std::byte{3}, std::byte{0}, std::byte{200}};
    constexpr int kSends = 2'000'000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSends; ++i) {
        d.SendMessage(message);
    }
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    unsigned long calls = 0;
    for (const auto& c : counters) {
        calls += c->calls;
    }
    // With 32 subscribed listeners this expects 64,000,000 calls. A mismatch is printed, but the
    // time is still returned.
    if (calls != (subscribed ? static_cast<unsigned long>(kSends) * listeners : 0)) {
        std::printf("unexpected delivery count %lu\n", calls);
    }
    return elapsed.count() / kSends;
}

}  // namespace

int main()
{
    std::printf("dispatcher SendMessage, 8-byte message, 2,000,000 sends each\n");
    std::printf("  no subscriber (mask 0):   %6.1f ns per send\n", NanosecondsPerSend(32, false));
    for (int n : {1, 8, 32}) {
        const double ns = NanosecondsPerSend(n, true);
        std::printf("  %2d subscribed listeners: %6.1f ns per send (%.1f ns per delivery)\n", n, ns, ns / n);
    }
    return 0;
}
