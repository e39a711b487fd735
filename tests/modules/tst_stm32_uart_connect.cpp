// The USART bootloader client's link layer, connect sequence, OTP read and
// start of the firmware, against the simulated bootloader in process.
#include <QRegularExpression>
#include <QTest>

#include <thread>

#include "dispatcher/message_helper.h"
#include "error/exception_string.h"
#include "logger/logger.h"
#include "stdout_capture.h"
#include "stm32_sim_rig.h"
#include "stm32_updater/fixed_spsc_queue.h"

using test_support::StdoutCapture;
using test_support::Stm32BootloaderConfig;
using test_support::Stm32Fault;
using test_support::Stm32SimRig;
using Stage = Stm32Fault::Stage;
using Kind = Stm32Fault::Kind;
using Rate = hal::uart::IUartDriver::Rate;
using Settings = hal::uart::IUartDriver::Settings;

// Needed for the type to serve as a test data column. The macro must stand outside the unnamed
// namespace and before the first addColumn or QFETCH of the type.
Q_DECLARE_METATYPE(Stm32BootloaderConfig)
Q_DECLARE_METATYPE(QList<Stm32Fault>)

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Built by the client's own function, so frames expected elsewhere are only as right as it is; the
// addressFrames rows pin it against literal bytes.
QByteArray addressFrame(std::uint32_t address)
{
    const auto bytes = stm32_updater::GetAddressBytes(address);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

QList<QString> setupsOf(const QList<hal::uart::UartSetup>& calls)
{
    QList<QString> list;
    for (const auto& call : calls)
        list << QStringLiteral("%1/%2").arg(unsigned(call.rate)).arg(unsigned(call.settings));
    return list;
}

std::vector<std::byte> bytesOf(const QByteArray& array)
{
    const auto* data = reinterpret_cast<const std::byte*>(array.constData());
    return {data, data + array.size()};
}

class LogSink final : public IListener {
public:
    QList<QByteArray> lines;  // level byte, then the text
    void OnMessage(std::span<const std::byte> message) override
    {
        // Copies the message, as the span refers to memory that need not outlive the call, and
        // drops its first four bytes, so index 0 is the level.
        lines << QByteArray(reinterpret_cast<const char*>(message.data()), qsizetype(message.size())).mid(4);
    }
};

}  // namespace

class TestStm32UartConnect : public QObject {
    Q_OBJECT
private slots:
    void addressFrames_data()
    {
        QTest::addColumn<uint>("address");
        QTest::addColumn<QByteArray>("frame");
        QTest::newRow("flash start") << 0x08000000u << hex("0800000008");
        // The last byte is the XOR of the four address bytes, which go out highest first: 08 ^ 07
        // ^ FF ^ FF = 0F.
        QTest::newRow("last of 512 KiB") << 0x0807FFFFu << hex("0807ffff0f");
        QTest::newRow("zero") << 0u << hex("0000000000");
    }
    void addressFrames()
    {
        QFETCH(uint, address);
        QFETCH(QByteArray, frame);
        QCOMPARE(addressFrame(address), frame);
    }

    void queueKeepsOneSlotFree()
    {
        // All 64 bytes of capacity are usable; a full queue refuses the new byte and must leave
        // the stored ones alone, which the pops below show by returning 0 to 63 without 0xEE.
        fixed_spsc_queue<std::byte, 64> queue;
        for (int round = 0; round < 3; ++round) {  // the indices wrap
            for (int i = 0; i < 64; ++i)
                QVERIFY(queue.push(std::byte(i)));
            QVERIFY(!queue.push(std::byte{0xEE}));  // the 65th is dropped
            std::byte b{};
            for (int i = 0; i < 64; ++i) {
                QVERIFY(queue.pop(b));
                QCOMPARE(std::to_integer<int>(b), i);
            }
            QVERIFY(!queue.pop(b));
            QVERIFY(queue.empty());
        }
    }

    // One producer and one consumer thread at full speed: nothing lost, nothing
    // reordered, nothing torn.
    void queueAcrossThreads()
    {
        auto queue = std::make_unique<fixed_spsc_queue<std::uint32_t, 64>>();
        constexpr std::uint32_t kCount = 1'000'000;
        std::thread producer([&] {
            for (std::uint32_t i = 0; i < kCount;) {
                // The counter moves on success only, so a refused value is offered again. The
                // factor is odd, which makes all products distinct modulo 2^32 and spreads a
                // change over many bits, so a torn value would stand out.
                if (queue->push(i * 2654435761u))
                    ++i;
                else  // on one processor the consumer must get to run
                    std::this_thread::yield();
            }
        });
        std::uint32_t expected = 0;
        bool in_order = true;
        while (expected < kCount) {
            std::uint32_t value;
            if (queue->pop(value)) {
                // A mismatch is remembered, not checked on the spot: the loop has to go on
                // draining, or the producer would wait for ever on a full queue.
                in_order = in_order && value == expected * 2654435761u;
                ++expected;
            } else {
                std::this_thread::yield();
            }
        }
        // Must precede the checks. A failing QVERIFY returns from the function, and destroying a
        // thread that was not joined ends the program.
        producer.join();
        QVERIFY(in_order);
        QVERIFY(queue->empty());
    }

    void connectIdentifies_data()
    {
        QTest::addColumn<Stm32BootloaderConfig>("config");
        Stm32BootloaderConfig config;
        QTest::newRow("0x79/0x1F, 0x469") << config;
        config.ack = 0x75;
        config.nack = 0x3F;
        config.version = 0x33;
        config.product_id = 0x479;
        QTest::newRow("0x75/0x3F, 0x479, version 0x33") << config;
        QTest::newRow("0x482") << Stm32BootloaderConfig::forProduct(0x482);
    }
    void connectIdentifies()
    {
        QFETCH(Stm32BootloaderConfig, config);
        Stm32SimRig rig(config);
        StdoutCapture out;
        QVERIFY(rig.updater.ConnectDevice());
        QCOMPARE(out.take(), QByteArray());
        // 0x7F synchronises, then come Get and Get ID, each followed by its complement: 00 with
        // FF, 02 with FD.
        QCOMPARE(rig.driver.frames(), (QList<QByteArray>{hex("7f"), hex("00ff"), hex("02fd")}));
        // Pins the order of the line changes and callbacks: boot 1 comes before reset 0, because
        // an STM32 chooses its boot source as it leaves reset.
        QCOMPARE(rig.lines, (QStringList{"reset 1", "before", "reset 1", "boot 1", "reset 0", "after"}));
        QCOMPARE(setupsOf(rig.driver.setupCalls()), (QList<QString>{"1/1"}));
        QVERIFY(rig.driver.subscribed());
    }

    // Nothing here resets the chip, so a connect may find it still
    // synchronised by an earlier one: it reads 0x7F as the start of a
    // command, answers nothing and refuses the next byte. A NACK then
    // synchronises as well as an ACK, and teaches the pair as well.
    void connectsToASynchronisedChip_data()
    {
        QTest::addColumn<Stm32BootloaderConfig>("config");
        QTest::addColumn<QByteArray>("stray");  // what the chip took in before the connect
        QTest::addColumn<QList<Stm32Fault>>("faults");
        QTest::addColumn<int>("syncBytes");
        Stm32BootloaderConfig synchronised;
        synchronised.synchronised = true;
        // The first 0x7F is taken as a command byte. The second should be its complement 0x80 but
        // is 0x7F again, so the chip sends NACK: two bytes are needed.
        QTest::newRow("synchronised, 0x79/0x1F") << synchronised << QByteArray() << QList<Stm32Fault>{} << 2;
        Stm32BootloaderConfig pair75 = synchronised;
        pair75.ack = 0x75;
        pair75.nack = 0x3F;
        pair75.product_id = 0x479;
        QTest::newRow("synchronised, 0x75/0x3F learnt from the NACK")
            << pair75 << QByteArray() << QList<Stm32Fault>{} << 2;
        // The stray 00 already is the first half of a command, so the first 0x7F fails as its
        // complement, and one byte is enough.
        QTest::newRow("halfway through a command: NACK at once")
            << synchronised << hex("00") << QList<Stm32Fault>{} << 1;
        QTest::newRow("not synchronised, first 0x7F lost")
            << Stm32BootloaderConfig{} << QByteArray()
            << QList<Stm32Fault>{{.kind = Kind::Silence, .command = Stm32Fault::kSync}} << 2;
    }
    void connectsToASynchronisedChip()
    {
        QFETCH(Stm32BootloaderConfig, config);
        QFETCH(QByteArray, stray);
        QFETCH(QList<Stm32Fault>, faults);
        QFETCH(int, syncBytes);
        Stm32SimRig rig(config);
        rig.sim.receive(stray);
        for (const auto& fault : faults)
            rig.sim.addFault(fault);
        StdoutCapture out;
        QVERIFY(rig.updater.ConnectDevice());
        QCOMPARE(out.take(), QByteArray());
        const QList<QByteArray> frames = QList<QByteArray>(syncBytes, hex("7f")) + QList<QByteArray>{hex("00ff"), hex("02fd")};
        QCOMPARE(rig.driver.frames(), frames);
        // The pair learnt is the chip's: its answers to Get and Get ID passed.
        QCOMPARE(rig.sim.commandLog().count(0x02), 1);
    }

    void connectFails_data()
    {
        QTest::addColumn<Stm32BootloaderConfig>("config");
        QTest::addColumn<QList<Stm32Fault>>("faults");
        QTest::addColumn<QString>("message");
        const Stm32BootloaderConfig plain;

        QTest::newRow("babbling device")
            << plain << QList<Stm32Fault>{{.kind = Kind::Babble, .command = Stm32Fault::kSync}}
            << "Invalid ACK byte setup 0xa5, command Init con";
        // Two faults in turn: the first 0x7F meets silence, and skip = 1 holds the garbage back
        // for the second.
        QTest::newRow("garbage after a lost synchronisation")
            << plain
            << QList<Stm32Fault>{{.kind = Kind::Silence, .command = Stm32Fault::kSync},
                                 {.kind = Kind::Garbage, .command = Stm32Fault::kSync, .skip = 1}}
            << "Invalid ACK byte setup 0xa5, command Init con";
        // count = -1 keeps the fault in force, so the repeated 0x7F goes unanswered as well.
        QTest::newRow("silent device") << plain << QList<Stm32Fault>{{.kind = Kind::Silence, .count = -1}}
                                       << "receive timeout for 1 bytes, command Init con";
        Stm32BootloaderConfig pair75 = plain;
        pair75.ack = 0x75;
        pair75.nack = 0x3F;
        // 0x79 is the ACK in the other configurations, but once the first answer has taught 0x75
        // it must no longer pass.
        QTest::newRow("0x79 once 0x75 was learnt")
            << pair75 << QList<Stm32Fault>{{.kind = Kind::Garbage, .command = 0x00, .byte = 0x79}}
            << "Invalid ACK/NACK received 0x79, command Get";
        // The length byte is one less than the number of bytes it announces: 7 for the version and
        // 7 codes, hence the 8 bytes in the text. The text names the whole piece waited for, not
        // the 5 still missing.
        QTest::newRow("Get answer cut off")  // ACK, length, version and 2 of 7 codes
            << plain << QList<Stm32Fault>{{.kind = Kind::CutOff, .command = 0x00, .keep = 5}}
            << "receive timeout for 8 bytes, command Get";
        Stm32BootloaderConfig long_get = plain;
        // The version and 64 codes make 65 bytes, announced by a length byte of 64, which the
        // client refuses as too long.
        long_get.commands = QByteArray(64, char(0x00));
        QTest::newRow("Get length byte 64") << long_get << QList<Stm32Fault>{}
                                            << "Too many bytes to receive, command Get";
        Stm32BootloaderConfig version = plain;
        version.version = 0x30;
        QTest::newRow("wrong version") << version << QList<Stm32Fault>{} << "protocol version wrong: 0x30";
        Stm32BootloaderConfig product = plain;
        product.product_id = 0x413;
        QTest::newRow("unknown product") << product << QList<Stm32Fault>{} << "product ID not supported: 0x0413";
        Stm32BootloaderConfig one_byte = plain;
        // A single byte counts as the low half of the id, so 69 becomes 0x0069 and is reported as
        // unsupported, not as a bad length; three bytes fail by their number.
        one_byte.id_answer = hex("69");
        QTest::newRow("one-byte id") << one_byte << QList<Stm32Fault>{} << "product ID not supported: 0x0069";
        Stm32BootloaderConfig three_bytes = plain;
        three_bytes.id_answer = hex("046900");
        QTest::newRow("three-byte id") << three_bytes << QList<Stm32Fault>{} << "Too many bytes, not 3";
        QTest::newRow("Get ID refused")
            << plain << QList<Stm32Fault>{{.kind = Kind::Nack, .command = 0x02}} << "NACK received, command Get ID";
    }
    void connectFails()
    {
        QFETCH(Stm32BootloaderConfig, config);
        QFETCH(QList<Stm32Fault>, faults);
        QFETCH(QString, message);
        Stm32SimRig rig(config);
        for (const auto& fault : faults)
            rig.sim.addFault(fault);
        StdoutCapture out;
        const bool connected = rig.updater.ConnectDevice();
        const QByteArray printed = out.take();
        QVERIFY(!connected);
        QVERIFY2(test_support::isStm32FailureText(printed, message), printed.constData());
        // The subscription and the line set-up stay until DisconnectDevice.
        QVERIFY(rig.driver.subscribed());
        rig.updater.DisconnectDevice();
        QVERIFY(!rig.driver.subscribed());
    }

    // A failed connect leaves nothing that spoils the next one.
    void connectAgainAfterTimeout()
    {
        Stm32SimRig rig;
        // Get ID stays unanswered once, after the chip has synchronised and answered Get. The
        // second connect thus has to cope with a chip that is in the middle of a session.
        rig.sim.addFault({.kind = Kind::Silence, .command = 0x02});
        StdoutCapture out;
        QVERIFY(!rig.updater.ConnectDevice());
        QVERIFY(rig.updater.ConnectDevice());
        // Output of both connects together: one failure text alone means that the second printed
        // nothing.
        QVERIFY(test_support::isStm32FailureText(out.take(), "receive timeout for 1 bytes, command Get ID"));
    }

    // A Get answer with only the version byte lists no command, so the update
    // stops at Get Version before sending anything.
    void getWithVersionOnly()
    {
        Stm32BootloaderConfig config;
        config.commands.clear();
        // Lets the device answer commands it does not list; otherwise Get and Get ID would be
        // refused and the connect would fail before the update.
        config.refuse_unlisted = false;
        Stm32SimRig rig(config);
        StdoutCapture out;
        QVERIFY(rig.updater.ConnectDevice());
        rig.driver.clearFrames();
        const auto image = bytesOf(QByteArray(16, 'x'));
        QVERIFY(!rig.updater.Update(image, {}));
        QVERIFY(test_support::isStm32FailureText(out.take(), "Invalid DFU version, command Get Ver Rops"));
        QCOMPARE(rig.driver.frames(), QList<QByteArray>());
    }

    // Failure texts and the missing erase go to the system log at level 3.
    void failuresAreLogged()
    {
        Stm32BootloaderConfig config;
        config.commands = Stm32BootloaderConfig::commandsWithoutErase();
        Stm32SimRig rig(config);
        MessageHelper sender(rig.dispatcher);
        LogSink sink;
        const std::array<MessageKey, 1> log_key{MessageKey{SubsystemId{0}, MessageId{7}}};
        MessageHelper sink_endpoint(rig.dispatcher, sink, log_key);
        // Created after the sink is registered and before the calls that log, so no line is
        // missed. It is also destroyed before the sender it was given.
        logger::Logger logger(sender);

        StdoutCapture out;
        QVERIFY(rig.updater.ConnectDevice());
        QVERIFY(rig.updater.GetOtp(0x40000000, 4).empty());
        QVERIFY(rig.updater.Update(bytesOf(QByteArray(8, 'x')), {}));
        const QByteArray printed = out.take();
        QCOMPARE(sink.lines.size(), 2);
        QCOMPARE(sink.lines[0].left(1), QByteArray("\x03"));
        // The log text starts after two leading bytes, the console output after one. Joined by a
        // newline, both log texts must equal what was printed.
        QCOMPARE(sink.lines[0].mid(2) + "\nNo erase methods", printed.mid(1));
        QVERIFY(sink.lines[0].endsWith(" NACK received, command Read"));
        // The second byte, 0x10, equals the 16 characters of the text. N is no hex digit, so the
        // escape ends where it should.
        QCOMPARE(sink.lines[1], QByteArray("\x03\x10No erase methods"));
    }

    void disconnectRestoresTheLine()
    {
        Stm32SimRig rig;
        QVERIFY(rig.updater.ConnectDevice());
        rig.updater.DisconnectDevice();
        // The second set-up puts back what the line had before the connect.
        QCOMPARE(setupsOf(rig.driver.setupCalls()), (QList<QString>{"1/1", "4/1"}));
        QVERIFY(!rig.driver.subscribed());
        QCOMPARE(rig.driver.frames().size(), 3);  // nothing sent by the disconnect

        Stm32SimRig fresh;
        fresh.updater.DisconnectDevice();  // before any connect: the zero set-up
        QCOMPARE(setupsOf(fresh.driver.setupCalls()), (QList<QString>{"0/0"}));
    }

    void otpReadsInPiecesOf32()
    {
        Stm32SimRig rig;
        const std::uint32_t otp = rig.sim.config().otp_start;
        QByteArray area(40, Qt::Uninitialized);
        // No two of the 40 bytes are equal, so a piece read twice or put in the wrong place would
        // show. The product passes 255 and wraps in the cast.
        for (int i = 0; i < area.size(); ++i)
            area[i] = char(i * 7 + 1);
        QVERIFY(rig.sim.setMemory(otp, area));
        QVERIFY(rig.updater.ConnectDevice());
        rig.driver.clearFrames();

        QCOMPARE(rig.updater.GetOtp(otp, 40), bytesOf(area));
        // 40 bytes split into 32 and 8, each with its own Read command and address. The count byte
        // is the length less one, followed by its complement: 1F E0 for 32, 07 F8 for 8.
        QCOMPARE(rig.driver.frames(), (QList<QByteArray>{hex("11ee"), addressFrame(otp), hex("1fe0"), hex("11ee"),
                                                         addressFrame(otp + 32), hex("07f8")}));
        rig.driver.clearFrames();
        // Size 0 must end before the first command, since a count byte of length less one cannot
        // express it.
        QVERIFY(rig.updater.GetOtp(otp, 0).empty());
        QCOMPARE(rig.driver.frames(), QList<QByteArray>());
    }

    void otpReadFails_data()
    {
        QTest::addColumn<uint>("address");
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<QList<Stm32Fault>>("faults");
        QTest::addColumn<QString>("message");
        const uint otp = Stm32BootloaderConfig().otp_start;
        // skip = 1 lets the first piece through. Its 32 good bytes are dropped with the failure,
        // as the caller gets an empty result and not a part.
        QTest::newRow("second piece cut off")
            << otp << 40ull
            << QList<Stm32Fault>{{.kind = Kind::CutOff, .command = 0x11, .stage = Stage::Final, .skip = 1, .keep = 4}}
            << "receive timeout for 8 bytes, command Read";
        QTest::newRow("outside the device's memory")
            << 0x40000000u << 40ull << QList<Stm32Fault>{} << "NACK received, command Read";
        // A size no memory has must end at the device's refusal, not in
        // reserving the whole size up front.
        QTest::newRow("absurd size") << otp << qulonglong(ULONG_MAX) << QList<Stm32Fault>{}
                                     << "NACK received, command Read";
    }
    void otpReadFails()
    {
        QFETCH(uint, address);
        QFETCH(qulonglong, size);
        QFETCH(QList<Stm32Fault>, faults);
        QFETCH(QString, message);
        Stm32SimRig rig;
        QVERIFY(rig.updater.ConnectDevice());
        for (const auto& fault : faults)
            rig.sim.addFault(fault);
        StdoutCapture out;
        QVERIFY(rig.updater.GetOtp(address, static_cast<unsigned long>(size)).empty());
        QVERIFY(test_support::isStm32FailureText(out.take(), message));
    }

    // After update and disconnect, the marker write and Go continue the same
    // conversation: no new synchronisation, the line set up for its duration.
    void exitDfuWritesTheMarkerAndStarts()
    {
        Stm32SimRig rig;
        QVERIFY(rig.updater.ConnectDevice());
        QVERIFY(rig.updater.Update(bytesOf(QByteArray(64, 'f')), {}, 0x08000000));
        rig.updater.DisconnectDevice();
        rig.driver.clearFrames();
        const std::uint32_t marker_address = rig.sim.config().ram_start + 0x100;

        rig.updater.ExitDfu(0x08000000, marker_address);

        // Write, address, data, then Go and its address. The data frame is 03, the length 4 less
        // one, the marker bytes 50 55 57 46, and the XOR of all five, 0x17.
        QCOMPARE(rig.driver.frames(), (QList<QByteArray>{hex("31ce"), addressFrame(marker_address),
                                                         hex("0350555746") + QByteArray(1, char(0x03 ^ 0x50 ^ 0x55 ^ 0x57 ^ 0x46)),
                                                         hex("21de"), addressFrame(0x08000000)}));
        QCOMPARE(rig.sim.memory(marker_address, 4), QByteArray("PUWF"));
        QCOMPARE(rig.sim.goAddress(), std::optional<std::uint32_t>(0x08000000));
        QCOMPARE(rig.sim.syncCount(), 1);
        // Two pairs: ExitDfu sets the line up again after the disconnect and restores it before it
        // returns.
        QCOMPARE(setupsOf(rig.driver.setupCalls()), (QList<QString>{"1/1", "4/1", "1/1", "4/1"}));
        QVERIFY(!rig.driver.subscribed());
    }

    // Go names no command of its own: its refusal carries the marker write's.
    void exitDfuThrowsWhenGoIsRefused()
    {
        Stm32SimRig rig;
        QVERIFY(rig.updater.ConnectDevice());
        rig.sim.addFault({.kind = Kind::Nack, .command = 0x21, .stage = Stage::Command});
        QString text;
        // If nothing is thrown, text stays empty and the match below fails.
        try {
            rig.updater.ExitDfu(0x08000000, rig.sim.config().ram_start);
        } catch (const quorvel::ExceptionString& error) {
            text = QString::fromUtf8(error.what());
        }
        // Anchored at both ends so that nothing may follow the command name; the source line
        // number is left open so that edits do not break the test.
        QVERIFY2(QRegularExpression("^stm32_uart_updater\\.cpp:\\d+ NACK received, command Write$").match(text).hasMatch(),
                 qPrintable(text));
        // The marker stays in RAM even though the start failed: the write is not undone.
        QCOMPARE(rig.sim.memory(rig.sim.config().ram_start, 4), QByteArray("PUWF"));
        QVERIFY(!rig.sim.goAddress());
        QVERIFY(!rig.driver.subscribed());  // the local subscription went on the way out
    }
};

QTEST_GUILESS_MAIN(TestStm32UartConnect)
#include "tst_stm32_uart_connect.moc"
