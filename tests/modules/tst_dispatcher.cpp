/*
 * Tests the message dispatcher and the allocator that hands out endpoint ids. Listeners are
 * registered for pairs of subsystem and message id, messages are sent as raw bytes, and a shared
 * journal shows who was called, in which order and with what. A registration lasts as long as the
 * cookie it returned, so the tests hold cookies to stay subscribed, reset them to leave, and read
 * an empty cookie as a refusal. One test sends from a second thread while the first registers and
 * removes listeners.
 */
#include <QDeadlineTimer>
#include <QTest>

#include <array>
#include <atomic>
#include <thread>
#include <memory>
#include <optional>
#include <vector>

#include "dispatcher/dispatcher.h"
#include "dispatcher/endpoint_id_allocator.h"

using dispatcher::Dispatcher;

namespace {

// Short forms for the id types. The cast keeps only the low 8 bits, so 256 would become 0.
constexpr SubsystemId S(int id) { return SubsystemId{static_cast<std::uint8_t>(id)}; }
constexpr MessageId M(int id) { return MessageId{static_cast<std::uint8_t>(id)}; }
constexpr Receiver R(int id) { return Receiver{static_cast<std::uint8_t>(id)}; }

// Listeners append their name to a shared journal, so the order of calls
// across listeners is visible.
struct Journal {
    QStringList calls;
    QList<QByteArray> messages;
};

// Writes its name and a copy of the message to the journal. QByteArray copies the bytes, so an
// entry stays readable after the sender's buffer is gone. The journal has no lock, so these
// listeners suit sends from a single thread; sendWhileRegistering() uses an atomic counter
// instead.
class NamedListener final : public IListener {
public:
    NamedListener(Journal& journal, QString name) : journal_(journal), name_(std::move(name)) {}
    void OnMessage(std::span<const std::byte> message) override
    {
        journal_.calls << name_;
        journal_.messages << QByteArray(reinterpret_cast<const char*>(message.data()), qsizetype(message.size()));
    }

private:
    Journal& journal_;
    QString name_;
};

class NamedFastListener final : public IFastListener {
public:
    NamedFastListener(Journal& journal, QString name) : journal_(journal), name_(std::move(name)) {}
    void OnFastMessage(Receiver sender, std::span<const std::byte, 2> message) override
    {
        // Records the sender beside the name: "b<-3" means that b was called with a message from
        // endpoint 3.
        journal_.calls << QStringLiteral("%1<-%2").arg(name_).arg(int(sender));
        journal_.messages << QByteArray(reinterpret_cast<const char*>(message.data()), 2);
    }

private:
    Journal& journal_;
    QString name_;
};

// Builds a message as it is sent: four header bytes in the order subsystem, id, destination,
// source, then the payload. Message(5, 43, 0, 7) gives the bytes 5, 43, 0, 7.
std::vector<std::byte> Message(int subsystem, int id, int destination, int source, QByteArray payload = {})
{
    std::vector<std::byte> m{std::byte(subsystem), std::byte(id), std::byte(destination), std::byte(source)};
    for (char c : payload) {
        m.push_back(std::byte(c));
    }
    return m;
}

}  // namespace

class TestDispatcher : public QObject {
    Q_OBJECT
private slots:
    void subsystemsSetUp_data()
    {
        QTest::addColumn<QList<int>>("ids");
        QTest::addColumn<QList<int>>("present");   // subsystem, highest id
        QTest::addColumn<QList<int>>("absent");
        // Subsystem 0 with ids 0 to 9 is expected in each row, though only the last one asks for
        // it.
        QTest::newRow("none") << QList<int>{} << QList<int>{0, 9} << QList<int>{1, 5};
        QTest::newRow("5") << QList<int>{5} << QList<int>{0, 9, 5, 43} << QList<int>{1, 4, 6};
        // Ids given out of order, with 9 absent between 1 and 10: only what was asked for is set
        // up.
        QTest::newRow("10 and 1") << QList<int>{10, 1} << QList<int>{0, 9, 1, 27, 10, 99} << QList<int>{2, 9, 11};
        QTest::newRow("20") << QList<int>{20} << QList<int>{0, 9, 20, 43} << QList<int>{1, 12, 19, 21};
        // Naming subsystem 0, even twice, adds nothing to what is there already.
        QTest::newRow("0 twice") << QList<int>{0, 0} << QList<int>{0, 9} << QList<int>{1};
    }
    void subsystemsSetUp()
    {
        QFETCH(QList<int>, ids);
        QFETCH(QList<int>, present);
        QFETCH(QList<int>, absent);
        std::vector<SubsystemId> subsystemIds;
        for (int id : ids) {
            subsystemIds.push_back(S(id));
        }
        Dispatcher d(subsystemIds, 1);

        std::vector<MessageKey> expected;
        // The map sorts by subsystem, so the expected list ascends whatever the order of the ids
        // passed in. For "10 and 1" it holds 10 + 28 + 100 = 138 keys, from subsystem 0 through 1
        // to 10.
        QMap<int, int> highest;
        for (int i = 0; i < present.size(); i += 2) {
            highest[present[i]] = present[i + 1];
        }
        for (auto it = highest.cbegin(); it != highest.cend(); ++it) {
            for (int m = 0; m <= it.value(); ++m) {
                expected.emplace_back(S(it.key()), M(m));
            }
        }
        QVERIFY(d.GetAllMessageIds() == expected);

        Journal journal;
        NamedListener listener(journal, "l");
        for (auto it = highest.cbegin(); it != highest.cend(); ++it) {
            const std::array<MessageKey, 2> last{MessageKey{S(it.key()), M(it.value())}, {S(it.key()), M(0)}};
            // The cookie lives until the end of this pass, so the listener is still registered
            // when the message beyond the range is sent below.
            auto cookie = d.AddListener(R(1), last, listener);
            QVERIFY(cookie);
            d.SendMessage(Message(it.key(), it.value(), 0, 2));
            // One id past the highest must be refused on registration and, when sent, must reach
            // nobody.
            const std::array<MessageKey, 1> beyond{MessageKey{S(it.key()), M(it.value() + 1)}};
            QVERIFY(!d.AddListener(R(1), beyond, listener));
            d.SendMessage(Message(it.key(), it.value() + 1, 0, 2));
        }
        // One call per subsystem: only the message with the highest valid id got through.
        QCOMPARE(journal.calls.size(), highest.size());
        for (int id : absent) {
            const std::array<MessageKey, 1> missing{MessageKey{S(id), M(0)}};
            QVERIFY(!d.AddListener(R(1), missing, listener));
        }
    }

    void malformedMessagesDropped()
    {
        Dispatcher d({}, 1);
        Journal journal;
        NamedListener listener(journal, "l");
        const std::array<MessageKey, 1> keys{MessageKey{S(0), M(3)}};
        auto cookie = d.AddListener(R(0), keys, listener);
        const auto ok = Message(0, 3, 0, 1);
        // Three bytes are one short of the header.
        d.SendMessage(std::span(ok).first(3));
        // Subsystem 1 was not set up here, and id 10 in the next line is one past the last of
        // subsystem 0.
        d.SendMessage(Message(1, 3, 0, 1));
        d.SendMessage(Message(0, 10, 0, 1));
        d.SendMessage(Message(0, 4, 0, 1));  // valid, nobody subscribed
        QVERIFY(journal.calls.isEmpty());
        // The intact message arrives, which shows that the silence before was not for want of a
        // registered listener.
        d.SendMessage(ok);
        QCOMPARE(journal.calls, QStringList{"l"});
    }

    void destinationAndSource_data()
    {
        QTest::addColumn<int>("destination");
        QTest::addColumn<int>("source");
        QTest::addColumn<QStringList>("reached");
        // Endpoint 0 hears messages for any destination, and destination 0 reaches all endpoints.
        // In both cases the source itself is left out, so in the fourth row r0 does not hear its
        // own message. In the last row nobody is registered as 9, and only r0 remains.
        QTest::newRow("to 7 from 3") << 7 << 3 << QStringList{"r0", "r7"};
        QTest::newRow("to all from 3") << 0 << 3 << QStringList{"r0", "r7", "r8"};
        QTest::newRow("to 3 from 7") << 3 << 7 << QStringList{"r0", "r3"};
        QTest::newRow("to all from 0") << 0 << 0 << QStringList{"r3", "r7", "r8"};
        QTest::newRow("to 9 from 1") << 9 << 1 << QStringList{"r0"};
    }
    void destinationAndSource()
    {
        QFETCH(int, destination);
        QFETCH(int, source);
        QFETCH(QStringList, reached);
        Dispatcher d({}, 1);
        Journal journal;
        const std::array<MessageKey, 1> keys{MessageKey{S(0), M(4)}};
        // Held by pointer so that the listeners keep their addresses while the vector grows. They
        // are declared before the cookies, which are therefore destroyed first, while the
        // listeners still exist.
        std::vector<std::unique_ptr<NamedListener>> listeners;
        std::vector<ListenerCookie> cookies;
        for (int receiver : {0, 3, 7, 8}) {
            listeners.push_back(std::make_unique<NamedListener>(journal, QStringLiteral("r%1").arg(receiver)));
            cookies.push_back(d.AddListener(R(receiver), keys, *listeners.back()));
        }
        const auto message = Message(0, 4, destination, source, "payload");
        d.SendMessage(message);
        QCOMPARE(journal.calls, reached);
        const QByteArray whole(reinterpret_cast<const char*>(message.data()), qsizetype(message.size()));
        // Each listener receives the message with its header, not just the payload.
        for (const QByteArray& m : journal.messages) {
            QCOMPARE(m, whole);
        }
    }

    void slotsRunOutAndAreReused()
    {
        Dispatcher d({}, 1);
        Journal journal;
        const std::array<MessageKey, 1> keys{MessageKey{S(0), M(2)}};
        std::vector<std::unique_ptr<NamedListener>> listeners;
        std::vector<ListenerCookie> cookies;
        for (int i = 0; i < 32; ++i) {
            listeners.push_back(std::make_unique<NamedListener>(journal, QString::number(i)));
            cookies.push_back(d.AddListener(R(0), keys, *listeners.back()));
            QVERIFY(cookies.back());
        }
        NamedListener late(journal, "late");
        // All 32 slots are taken, so a further registration gets an empty cookie.
        QVERIFY(!d.AddListener(R(0), keys, late));

        // Frees the sixth slot; the late listener has to take its place, and calls are made in
        // slot order. That puts it at position 5 in the journal, not at the end.
        cookies[5].reset();
        auto cookie = d.AddListener(R(0), keys, late);
        QVERIFY(cookie);
        d.SendMessage(Message(0, 2, 0, 1));
        QCOMPARE(journal.calls.size(), 32);
        QCOMPARE(journal.calls[5], QString("late"));  // slot order
        QCOMPARE(journal.calls.first(), QString("0"));
        QCOMPARE(journal.calls.last(), QString("31"));
    }

    void refusedRegistrationLeavesNothing()
    {
        Dispatcher d({}, 1);
        Journal journal;
        NamedListener refused(journal, "refused");
        // The first two keys are valid and only the last, id 10, is not. One bad key must refuse
        // the whole registration, without leaving the good ones subscribed.
        const std::array<MessageKey, 3> keys{MessageKey{S(0), M(1)}, {S(0), M(2)}, {S(0), M(10)}};
        QVERIFY(!d.AddListener(R(9), keys, refused));
        QVERIFY(!d.TaskIsAttached(R(9)));
        d.SendMessage(Message(0, 1, 0, 2));
        d.SendMessage(Message(0, 2, 0, 2));
        QVERIFY(journal.calls.isEmpty());

        // All 32 slots are still free, the first one included.
        NamedListener first(journal, "first");
        const std::array<MessageKey, 1> one{MessageKey{S(0), M(1)}};
        std::vector<ListenerCookie> cookies;
        cookies.push_back(d.AddListener(R(0), one, first));
        for (int i = 1; i < 32; ++i) {
            // A registration without keys still takes up a slot, so 31 of these fill the
            // dispatcher without adding any calls.
            cookies.push_back(d.AddListener(R(0), {}, first));
            QVERIFY(cookies.back());
        }
        d.SendMessage(Message(0, 1, 0, 2));
        QCOMPARE(journal.calls, QStringList{"first"});
    }

    void removalStopsDelivery()
    {
        const std::array<SubsystemId, 1> five{S(5)};
        Dispatcher d(five, 1);
        Journal journal;
        NamedListener a(journal, "a");
        NamedListener b(journal, "b");
        const std::array<MessageKey, 2> keys{MessageKey{S(5), M(43)}, {S(0), M(0)}};
        auto ca = d.AddListener(R(1), keys, a);
        auto cb = d.AddListener(R(2), keys, b);
        d.SendMessage(Message(5, 43, 0, 7));
        // Resetting the cookie has to remove both keys, in both subsystems. The journal thus gets
        // "a", "b" from the first message and a single "b" from each of the next two.
        ca.reset();
        d.SendMessage(Message(5, 43, 0, 7));
        d.SendMessage(Message(0, 0, 0, 7));
        QCOMPARE(journal.calls, (QStringList{"a", "b", "b", "b"}));
    }

    void attachedFlags()
    {
        Dispatcher d({}, 1);
        Journal journal;
        NamedListener listener(journal, "l");
        QVERIFY(!d.TaskIsAttached(R(9)));
        // An empty key list is enough to count as attached.
        auto first = d.AddListener(R(9), {}, listener);
        QVERIFY(first);
        QVERIFY(d.TaskIsAttached(R(9)));
        QVERIFY(!d.TaskIsAttached(R(8)));
        // An endpoint with two registrations stays attached until both are gone.
        auto second = d.AddListener(R(9), {}, listener);
        first.reset();
        QVERIFY(d.TaskIsAttached(R(9)));
        second.reset();
        QVERIFY(!d.TaskIsAttached(R(9)));
        auto anyone = d.AddListener(R(0), {}, listener);
        // Endpoint 0 is not reported as attached, even while it holds a registration.
        QVERIFY(!d.TaskIsAttached(R(0)));
    }

    void fastListeners()
    {
        Dispatcher d({}, 1);
        Journal journal;
        NamedFastListener a(journal, "a");
        NamedFastListener b(journal, "b");
        auto ca = d.AddFastListener(R(3), a);
        QVERIFY(ca);
        // A listener object can be registered only once at a time, even under another endpoint.
        QVERIFY(!d.AddFastListener(R(4), a));
        auto cb = d.AddFastListener(R(4), b);
        const std::array<std::byte, 2> fast{std::byte{0xAB}, std::byte{0xCD}};
        // The sender's own listener is skipped, so endpoint 3 reaches only b, while endpoint 1,
        // which has no listener, reaches both.
        d.SendFastMessage(R(3), fast);
        d.SendFastMessage(R(1), fast);
        QCOMPARE(journal.calls, (QStringList{"b<-3", "a<-1", "b<-1"}));
        QCOMPARE(journal.messages.first(), QByteArray("\xAB\xCD"));

        ca.reset();
        journal.calls.clear();
        d.SendFastMessage(R(1), fast);
        QCOMPARE(journal.calls, QStringList{"b<-1"});
        QVERIFY(d.AddFastListener(R(3), a));  // may come back once removed; dropped at once

        std::vector<std::unique_ptr<NamedFastListener>> more;
        std::vector<ListenerCookie> cookies;
        // With b still registered, these seven make eight, which is the limit.
        for (int i = 0; i < 7; ++i) {
            more.push_back(std::make_unique<NamedFastListener>(journal, QString::number(i)));
            cookies.push_back(d.AddFastListener(R(5), *more.back()));
            QVERIFY(cookies.back());
        }
        // A new object, so the refusal can only come from the lack of room and not from a double
        // registration.
        NamedFastListener ninth(journal, "ninth");
        QVERIFY(!d.AddFastListener(R(5), ninth));
    }

    // Registration and removal while another thread sends: the masks are
    // changed atomically, so a steady listener misses nothing, and a removed
    // one is called no more.
    void sendWhileRegistering()
    {
        Dispatcher d({}, 1);
        class Counter final : public IListener {
        public:
            // Atomic because the sending thread and, after the join, the test's own thread both
            // cause calls.
            std::atomic<int> calls{0};
            void OnMessage(std::span<const std::byte>) override { ++calls; }
        } steady, churn;
        const std::array<MessageKey, 1> keys{MessageKey{S(0), M(6)}};
        // Registered before the thread starts, so that no message can be sent without this
        // listener.
        auto steadyCookie = d.AddListener(R(1), keys, steady);
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread sender([&] {
            const auto m = Message(0, 6, 0, 2);
            while (!stop) {
                d.SendMessage(m);
                // Counted after SendMessage() has returned, so once the thread is joined the
                // number equals the messages fully delivered.
                ++sent;
            }
        });
        // On a busy machine the sender may get its first turn late: wait for
        // it, and go on registering until it has sent meanwhile too.
        const bool started = QTest::qWaitFor([&] { return sent > 0; }, 10000);
        const int before_churn = sent;
        QDeadlineTimer limit(10000);
        bool all_registered = started;
        // Makes at least 2000 registrations, then goes on until the sender has sent something
        // meanwhile or the 10 seconds are up. If the sender never started, the loop is not
        // entered.
        for (int i = 0; all_registered && (i < 2000 || (sent == before_churn && !limit.hasExpired())); ++i) {
            // The cookie is a temporary and dies at the end of this statement, so each pass both
            // adds and removes the listener, in turn as endpoint 3 and 4.
            all_registered = bool(d.AddListener(R(3 + i % 2), keys, churn));
            std::this_thread::yield();
        }
        const bool overlapped = sent > before_churn;
        // The thread is stopped and joined before any check. A failing QVERIFY returns from the
        // function, and destroying a std::thread that is still joinable would end the whole
        // program; the results are therefore kept in variables until here.
        stop = true;
        sender.join();
        QVERIFY(started);
        QVERIFY(all_registered);
        QVERIFY(overlapped);
        QCOMPARE(steady.calls.load(), sent.load());
        const int after = churn.calls;
        // Still reaches the steady listener, but the churning one must stay at its count.
        d.SendMessage(Message(0, 6, 0, 2));
        QCOMPARE(churn.calls.load(), after);
        QVERIFY(!d.TaskIsAttached(R(3)) && !d.TaskIsAttached(R(4)));
    }

    void allocatorOrder()
    {
        DispatcherEndpointIdAllocator one(1);
        QList<int> ids;
        for (int i = 0; i < 19; ++i) {
            ids << int(one.GetNextDispatcherEndpointId());
        }
        // Nineteen ids are drawn, but the last is 20 because 19 is left out.
        QCOMPARE(ids, (QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20}));

        DispatcherEndpointIdAllocator five(5);
        QCOMPARE(int(five.GetNextDispatcherEndpointId()), 5);
        // Without a start value, or with 0, which is never handed out, counting begins at 1.
        DispatcherEndpointIdAllocator none;
        QCOMPARE(int(none.GetNextDispatcherEndpointId()), 1);
        DispatcherEndpointIdAllocator zero(0);
        QCOMPARE(int(zero.GetNextDispatcherEndpointId()), 1);

        // A returned id is handed out again before the count goes on: 7 first, then 21, the one
        // after 20.
        one.ReturnDispatcherEndpointId(R(7));
        QCOMPARE(int(one.GetNextDispatcherEndpointId()), 7);
        QCOMPARE(int(one.GetNextDispatcherEndpointId()), 21);

        Dispatcher d({}, 3);
        QCOMPARE(int(d.GetNextDispatcherEndpointId()), 3);
        // The count began at 3, so 1 was not handed out before, yet after its return it is the
        // next id.
        d.ReturnDispatcherEndpointId(R(1));
        QCOMPARE(int(d.GetNextDispatcherEndpointId()), 1);
    }

    void allocatorExhaustion()
    {
        DispatcherEndpointIdAllocator allocator(1);
        QSet<int> seen;
        // Of the 256 values of an 8-bit id, 235 can be handed out, so 21 are held back. The set's
        // size shows that none came twice, and five of the reserved ones are checked by name.
        for (int i = 0; i < 235; ++i) {
            const auto id = allocator.TryGetNextDispatcherEndpointId();
            QVERIFY(id.has_value());
            seen << int(*id);
        }
        QCOMPARE(seen.size(), 235);
        for (int reserved : {0, 19, 200, 238, 255}) {
            QVERIFY(!seen.contains(reserved));
        }
        // When no id is left, the Try variant reports it with an empty optional, while the plain
        // one throws.
        QVERIFY(!allocator.TryGetNextDispatcherEndpointId().has_value());
        QVERIFY_THROWS_EXCEPTION(std::bad_optional_access, allocator.GetNextDispatcherEndpointId());

        // Nothing is checked on return: even a reserved id comes back into use.
        allocator.ReturnDispatcherEndpointId(R(238));
        QCOMPARE(int(allocator.GetNextDispatcherEndpointId()), 238);
    }
};

// The dispatcher needs no widgets or display, so a core application is enough here.
QTEST_GUILESS_MAIN(TestDispatcher)
#include "tst_dispatcher.moc"
