/*
 * Runs the logger and MessageHelper against a real Dispatcher and compares the raw bytes that
 * reach recording listeners. A log call goes through the registered logger to its sender, then
 * through the dispatcher to the endpoint subscribed to key 0:7. Without a registered logger the
 * line is dropped. Other tests cover the response messages, the lifetime of endpoint ids, and the
 * assert hook, which needs a child process because it does not return.
 */
#include <QTest>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include "dispatcher/dispatcher.h"
#include "dispatcher/message_helper.h"
#include "logger/logger.h"

using dispatcher::Dispatcher;

namespace {

// These three helpers narrow an int to one byte, so a value above 255 would wrap: 256 becomes 0.
constexpr SubsystemId S(int id) { return SubsystemId{static_cast<std::uint8_t>(id)}; }
constexpr MessageId M(int id) { return MessageId{static_cast<std::uint8_t>(id)}; }
constexpr Receiver R(int id) { return Receiver{static_cast<std::uint8_t>(id)}; }

class Recorder final : public IListener {
public:
    QList<QByteArray> messages;
    void OnMessage(std::span<const std::byte> message) override
    {
        // The bytes are copied, so a record stays valid after the span it came from is gone.
        messages << QByteArray(reinterpret_cast<const char*>(message.data()), qsizetype(message.size()));
    }
};

std::span<const std::byte> Bytes(const QByteArray& data)
{
    return {reinterpret_cast<const std::byte*>(data.constData()), std::size_t(data.size())};
}

constexpr std::array<MessageKey, 1> kLogKey{MessageKey{S(0), M(7)}};

// A dispatcher, an endpoint that logs, and a sink for log lines.
struct LogSetup {
    // The order matters: members are destroyed in reverse, and a MessageHelper detaches from the
    // dispatcher when it dies, so the dispatcher has to come first. The sink likewise precedes the
    // endpoint that refers to it.
    Dispatcher dispatcher{{}, 1};
    MessageHelper sender{dispatcher};
    Recorder sink;
    MessageHelper sinkEndpoint{dispatcher, sink, kLogKey};
};

}  // namespace

class TestLogger : public QObject {
    Q_OBJECT
private slots:
    void nothingWithoutLogger()
    {
        LogSetup setup;
        // With no logger alive, direct, formatted and overflow logging must all return quietly.
        detail::DoLog(3, "lost");
        logger::Log(3, "lost {}", 1);
        setup.sender.ReportOverflow(S(0), M(7), "LogMessage");
        QVERIFY(setup.sink.messages.isEmpty());
    }

    void logMessageLength_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QByteArray>("expected");
        // The byte counts are explicit because the literals contain NULs. Bytes 0 and 1 are the
        // key 0:7, byte 4 is the level and byte 5 the text length.
        QTest::newRow("empty") << 0 << QByteArray("\x00\x07\x00\xEE\x03\x00", 6);
        // The longest text that passes: 6 header bytes and 249 characters make 255. One more
        // character replaces the whole text with a 60-character (0x3C) overflow line instead of
        // cutting it.
        QTest::newRow("249") << 249 << QByteArray("\x00\x07\x00\xEE\x03\xF9", 6) + QByteArray(249, 't');
        QTest::newRow("250: overflow line")
            << 250 << QByteArray("\x00\x07\x00\xEE\x03\x3C", 6) + "Message size overflow, message subsystem/ID 0:7 (LogMessage)";
    }
    void logMessageLength()
    {
        QFETCH(int, length);
        QFETCH(QByteArray, expected);
        LogSetup setup;
        logger::Logger logger(setup.sender);
        const std::string text(std::size_t(length), 't');
        detail::DoLog(3, text);
        QCOMPARE(setup.sink.messages, QList<QByteArray>{expected});
    }

    void formattedLineCut()
    {
        LogSetup setup;
        logger::Logger logger(setup.sender);
        // The formatted text has 100 + 1 + 49 = 150 characters and is cut to 100 (0x64), so the
        // dash and the second part vanish. This limit belongs to the formatting call; the direct
        // one takes 249.
        logger::Log(3, "{}-{}", std::string(100, 'a'), std::string(49, 'b'));
        logger::Log(5, "short {:02x}", 10);
        QCOMPARE(setup.sink.messages.size(), 2);
        QCOMPARE(setup.sink.messages[0], QByteArray("\x00\x07\x00\xEE\x03\x64", 6) + QByteArray(100, 'a'));
        QCOMPARE(setup.sink.messages[1], QByteArray("\x00\x07\x00\xEE\x05\x08short 0a", 14));
        logger::Logger::DoLog(2, "static");
        QCOMPARE(setup.sink.messages.last(), QByteArray("\x00\x07\x00\xEE\x02\x06static", 12));
    }

    void firstLoggerStays()
    {
        LogSetup setup;
        MessageHelper otherSender(setup.dispatcher);
        logger::Logger first(setup.sender);
        {
            logger::Logger second(otherSender);
            // Two loggers are alive, yet one call must give one line, not two.
            detail::DoLog(3, "x");
            QCOMPARE(setup.sink.messages.size(), 1);
        }
        // Destroying any logger leaves none registered.
        detail::DoLog(3, "y");
        QCOMPARE(setup.sink.messages.size(), 1);
    }

    void responses()
    {
        Dispatcher d({}, 1);
        Recorder to2a, toAll, toOther;
        const std::array<MessageKey, 3> keys{MessageKey{S(0), M(1)}, {S(0), M(2)}, {S(0), M(5)}};
        MessageHelper a(d, to2a, R(0x2A), keys);
        // Receiver 0 gets messages addressed to other ids as well, so this recorder sees both
        // conversations in sending order.
        MessageHelper all(d, toAll, R(0), keys);
        MessageHelper other(d, toOther, R(0x2B), keys);
        MessageHelper helper(d, R(4));

        // The helper answers from the header: byte 3 (0x2A) becomes the receiver, and bytes 0 and
        // 1 (05 0C) are echoed to name the request.
        const QByteArray request("\x05\x0C\x00\x2A\x99", 5);
        helper.SendOkResponse(Bytes(request));
        helper.SendFailResponse(Bytes(request), 0x01020304u);
        helper.SendSizeError(Bytes(request), 0x10, 0x20);
        helper.SendOkResponse(R(0x2B), S(9), M(3));
        helper.SendFailResponse(R(0x2B), S(9), M(3), 0xFFu);
        // The layout is key, receiver, own id 4, echoed key, then the details. Error codes are
        // four bytes with the lowest first, so 0x01020304 arrives as 04 03 02 01; the two sizes
        // take one byte each.
        const QList<QByteArray> expectedA{
            QByteArray("\x00\x01\x2A\x04\x05\x0C", 6),
            QByteArray("\x00\x02\x2A\x04\x05\x0C\x04\x03\x02\x01", 10),
            QByteArray("\x00\x05\x2A\x04\x05\x0C\x10\x20", 8),
        };
        const QList<QByteArray> expectedOther{
            QByteArray("\x00\x01\x2B\x04\x09\x03", 6),
            QByteArray("\x00\x02\x2B\x04\x09\x03\xFF\x00\x00\x00", 10),
        };
        QCOMPARE(to2a.messages, expectedA);
        QCOMPARE(toOther.messages, expectedOther);
        QCOMPARE(toAll.messages, expectedA + expectedOther);
    }

    void registrationLifetime()
    {
        Dispatcher d({}, 1);
        Recorder recorder;
        const std::array<MessageKey, 1> first{MessageKey{S(0), M(1)}};
        const std::array<MessageKey, 1> second{MessageKey{S(0), M(2)}};
        const std::array<MessageKey, 1> invalid{MessageKey{S(0), M(10)}};
        const Receiver id = d.GetNextDispatcherEndpointId();
        QCOMPARE(int(id), 1);
        {
            MessageHelper helper(d, recorder, id, first);
            QVERIFY(d.TaskIsAttached(id));
            d.SendMessage(Bytes(QByteArray("\x00\x01\x00\x09", 4)));
            // The new keys replace the old ones: of the next two messages only the one with ID 2
            // arrives, making two in total.
            helper.SetHandledMessages(second);
            d.SendMessage(Bytes(QByteArray("\x00\x01\x00\x09", 4)));
            d.SendMessage(Bytes(QByteArray("\x00\x02\x00\x09", 4)));
            QCOMPARE(recorder.messages.size(), 2);
            QCOMPARE(recorder.messages.last()[1], '\x02');
            // A rejected key does not leave the former keys in force: the helper ends up
            // unregistered and message 2 no longer arrives.
            helper.SetHandledMessages(invalid);
            QVERIFY(!helper.IsRegistered());
            d.SendMessage(Bytes(QByteArray("\x00\x02\x00\x09", 4)));
            QCOMPARE(recorder.messages.size(), 2);
        }
        QVERIFY(!d.TaskIsAttached(id));
        // The given id went back to the allocator.
        QCOMPARE(int(d.GetNextDispatcherEndpointId()), 1);
        {
            MessageHelper own(d);
            // Id 1 was handed out again just above and is still taken, so the helper draws 2 and
            // gives it back when it is destroyed.
            QCOMPARE(int(own.GetId()), 2);
            QVERIFY(own.IsRegistered());
            QVERIFY(d.TaskIsAttached(R(2)));
        }
        QVERIFY(!d.TaskIsAttached(R(2)));
        QCOMPARE(int(d.GetNextDispatcherEndpointId()), 2);
    }

    // The hook never returns, so it runs in a child process that passes its
    // log line back through a pipe.
    void assertHookLogsAndHalts()
    {
        int fds[2];
        QCOMPARE(pipe(fds), 0);
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            close(fds[0]);
            class PipeListener final : public IListener {
            public:
                explicit PipeListener(int fd) : fd_(fd) {}
                void OnMessage(std::span<const std::byte> m) override
                {
                    if (write(fd_, m.data(), m.size()) < 0) {
                        // _exit skips the exit handlers and stdio buffers inherited from the
                        // parent, which would otherwise run or be flushed twice.
                        _exit(2);
                    }
                }

            private:
                int fd_;
            } listener(fds[1]);
            Dispatcher d({}, 1);
            MessageHelper sender(d);
            MessageHelper sink(d, listener, kLogKey);
            logger::Logger logger(sender);
            __assert_func("main.c", 42, "main", "x > 0");
            _exit(3);  // not reached
        }
        // Without this the parent would hold a write end itself, and a child that died silently
        // would not show up as end of file.
        close(fds[1]);
        pollfd pfd{fds[0], POLLIN, 0};
        QCOMPARE(poll(&pfd, 1, 5000), 1);
        char buffer[256];
        const auto n = read(fds[0], buffer, sizeof buffer);
        const QByteArray line(buffer, int(n));
        // The pause gives a hook that logs and then returns time to reach _exit(3). With WNOHANG,
        // waitpid gives 0 only while the child is still running.
        QTest::qWait(300);
        const bool stillRunning = waitpid(child, nullptr, WNOHANG) == 0;
        kill(child, SIGKILL);
        // Collects the killed child so that no zombie remains. The checks on its output come
        // afterwards, so a mismatch there cannot leave it running.
        waitpid(child, nullptr, 0);
        close(fds[0]);
        // The text is 24 characters (0x18) long and carries file, line and expression, but not the
        // function name passed to the hook.
        QCOMPARE(line, QByteArray("\x00\x07\x00\xEE\x03\x18", 6) + "Assert: main.c:42, x > 0");
        QVERIFY(stillRunning);
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
