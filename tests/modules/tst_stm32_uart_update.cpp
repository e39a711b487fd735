// The USART bootloader client's update: erase, write order, trailer,
// progress, retries and failures, against the simulated bootloader in
// process; the device's memory is compared with the image.
#include <QRegularExpression>
#include <QTest>

#include <future>

#include "stdout_capture.h"
#include "stm32_sim_rig.h"

using test_support::StdoutCapture;
using test_support::Stm32BootloaderConfig;
using test_support::Stm32BootloaderSim;
using test_support::Stm32Fault;
using test_support::Stm32SimRig;
using Stage = Stm32Fault::Stage;
using Kind = Stm32Fault::Kind;

Q_DECLARE_METATYPE(Stm32BootloaderConfig)
Q_DECLARE_METATYPE(QList<Stm32Fault>)

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kFlash = 0x08000000;

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// A made-up image that ends in 11 22 33 44 55 66 77 88.
QByteArray image(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + 7) & 0xFF);
    if (size >= 8)
        bytes.replace(size - 8, 8, hex("1122334455667788"));
    return bytes;
}

// What the device must hold: the image with the MCU id trailer.
QByteArray onDevice(QByteArray bytes, unsigned char mcu_id = 1)
{
    bytes.replace(bytes.size() - 4, 4, QByteArray(1, char(mcu_id)) + QByteArray(3, '\0'));
    return bytes;
}

std::span<const std::byte> span(const QByteArray& bytes)
{
    return {reinterpret_cast<const std::byte*>(bytes.constData()), std::size_t(bytes.size())};
}

QStringList writesOf(const Stm32BootloaderSim& sim, std::uint32_t base)
{
    QStringList list;
    for (const auto& write : sim.writes())
        list << QStringLiteral("%1+%2").arg(write.address - base).arg(write.data.size());
    return list;
}

Stm32BootloaderConfig withCommands(Stm32BootloaderConfig config, const QByteArray& commands)
{
    config.commands = commands;
    return config;
}

const QStringList kAfterUpdate{"before", "boot 0", "reset 1", "after"};

}  // namespace

class TestStm32UartUpdate : public QObject {
    Q_OBJECT
private slots:
    void erasesWhatTheImageNeeds_data()
    {
        QTest::addColumn<Stm32BootloaderConfig>("config");
        QTest::addColumn<bool>("mass_erase");
        QTest::addColumn<int>("size");
        QTest::addColumn<uint>("address");
        QTest::addColumn<QByteArray>("erase_frames");  // empty: no erase at all

        const auto g4 = Stm32BootloaderConfig::forProduct(0x469);
        const auto g491 = Stm32BootloaderConfig::forProduct(0x479);
        const auto u5 = Stm32BootloaderConfig::forProduct(0x482);
        const auto ext = [](const char* list) { return hex("44bb") + hex(list); };
        const auto erase = [](const char* list) { return hex("43bc") + hex(list); };
        QTest::newRow("2 KiB pages, 4100 bytes") << g4 << false << 4100 << kFlash << ext("000200000001000201");
        QTest::newRow("2 KiB pages, 4096 bytes, Erase")
            << withCommands(g491, Stm32BootloaderConfig::commandsWithErase()) << false << 4096 << kFlash
            << erase("01000100");
        QTest::newRow("8 KiB pages, 8200 bytes") << u5 << false << 8200 << kFlash << ext("00010000000100");
        QTest::newRow("written above flash start")
            << g4 << false << 4096 << kFlash + 0x10000 << ext("00010000000100");
        QTest::newRow("both offered: Erase")
            << withCommands(g4, Stm32BootloaderConfig::commandsWithBothErases()) << false << 2048 << kFlash
            << erase("000000");
        QTest::newRow("mass erase") << g4 << true << 4100 << kFlash << ext("ffff00");
        QTest::newRow("global erase") << withCommands(g4, Stm32BootloaderConfig::commandsWithErase()) << true << 4100
                                      << kFlash << erase("ff00");
        QTest::newRow("no erase offered") << withCommands(g4, Stm32BootloaderConfig::commandsWithoutErase()) << false
                                          << 4100 << kFlash << QByteArray();
    }
    void erasesWhatTheImageNeeds()
    {
        QFETCH(Stm32BootloaderConfig, config);
        QFETCH(bool, mass_erase);
        QFETCH(int, size);
        QFETCH(uint, address);
        QFETCH(QByteArray, erase_frames);

        Stm32SimRig rig(config, mass_erase);
        QVERIFY(rig.updater.ConnectDevice());
        rig.driver.clearFrames();
        rig.lines.clear();
        const QByteArray bytes = image(size);
        StdoutCapture out;
        QVERIFY(rig.updater.Update(span(bytes), {}, address));
        const QByteArray printed = out.take();

        const QList<QByteArray> frames = rig.driver.frames();
        QCOMPARE(frames.value(0), hex("01fe"));  // Get Version first
        if (erase_frames.isEmpty()) {
            QCOMPARE(printed, QByteArray("\nNo erase methods"));
            QVERIFY(rig.sim.erases().isEmpty());
            QCOMPARE(frames.value(1), hex("31ce"));
        } else {
            QCOMPARE(printed, QByteArray());
            QCOMPARE(rig.sim.erases().size(), 1);
            QCOMPARE(frames.value(1) + frames.value(2), erase_frames);
        }
        QCOMPARE(rig.sim.memory(address, size), onDevice(bytes));
        QCOMPARE(rig.lines, kAfterUpdate);
    }

    // The body goes in frames of up to 256 bytes, the 8-byte trailer last;
    // progress is 0 at the start and then after every 8 KiB of the body.
    void writeOrderAndProgress_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QStringList>("writes");  // empty: not listed here
        QTest::addColumn<QList<uint>>("progress");
        QTest::newRow("8 bytes: trailer only") << 8 << QStringList{"0+8"} << QList<uint>{0};
        QTest::newRow("600-byte body") << 608 << QStringList{"0+256", "256+256", "512+88", "600+8"}
                                       << QList<uint>{0};
        QTest::newRow("8192-byte body") << 8200 << QStringList{} << QList<uint>{0, 100};
        QTest::newRow("10000-byte body") << 10008 << QStringList{} << QList<uint>{0, 81};
    }
    void writeOrderAndProgress()
    {
        QFETCH(int, size);
        QFETCH(QStringList, writes);
        QFETCH(QList<uint>, progress);

        Stm32SimRig rig;
        QVERIFY(rig.updater.ConnectDevice());
        const QByteArray bytes = image(size);
        QList<uint> reported;
        QVERIFY(rig.updater.Update(span(bytes), [&](IFwUpdater::State state, unsigned percent) {
            QCOMPARE(state, IFwUpdater::State::Updating);
            reported << percent;
        }));
        QCOMPARE(reported, progress);
        const QStringList done = writesOf(rig.sim, kFlash);
        if (!writes.isEmpty())
            QCOMPARE(done, writes);
        QCOMPARE(done.last(), QStringLiteral("%1+8").arg(size - 8));
        QCOMPARE(rig.sim.memory(kFlash + size - 8, 8), hex("1122334401000000"));
        QCOMPARE(rig.sim.memory(kFlash, size), onDevice(bytes));
    }

    void updateHoldsTheCallersMutex()
    {
        Stm32SimRig rig;
        QVERIFY(rig.updater.ConnectDevice());
        const QByteArray bytes = image(16);
        bool locked_elsewhere = false;
        QVERIFY(rig.updater.Update(span(bytes), [&](IFwUpdater::State, unsigned) {
            locked_elsewhere = !std::async(std::launch::async, [&] {
                                    const bool got = rig.update_mutex.try_lock();
                                    if (got)
                                        rig.update_mutex.unlock();
                                    return got;
                                }).get();
        }));
        QVERIFY(locked_elsewhere);
        QVERIFY(rig.update_mutex.try_lock());
        rig.update_mutex.unlock();
    }

    // Each chunk gets ten retries, whichever of its three replies is refused.
    void writeRetries_data()
    {
        QTest::addColumn<QList<Stm32Fault>>("faults");
        QTest::addColumn<bool>("written");
        const auto nack = [](Stage stage, int count, int skip = 0) {
            return Stm32Fault{.kind = Kind::Nack, .command = 0x31, .stage = stage, .skip = skip, .count = count};
        };
        QTest::newRow("ten NACKs of the data") << QList<Stm32Fault>{nack(Stage::Final, 10)} << true;
        QTest::newRow("eleven NACKs of the data") << QList<Stm32Fault>{nack(Stage::Final, 11)} << false;
        QTest::newRow("ten NACKs, mixed")
            << QList<Stm32Fault>{nack(Stage::Command, 4), nack(Stage::Address, 3), nack(Stage::Final, 3)} << true;
        QTest::newRow("eleven NACKs, mixed")
            << QList<Stm32Fault>{nack(Stage::Command, 4), nack(Stage::Address, 4), nack(Stage::Final, 3)} << false;
        // The count starts again with every chunk: ten for the first, ten
        // for the second (the 11th data reply is the first chunk's ACK).
        QTest::newRow("ten NACKs for each of two chunks")
            << QList<Stm32Fault>{nack(Stage::Final, 10), nack(Stage::Final, 10, 11)} << true;
    }
    void writeRetries()
    {
        QFETCH(QList<Stm32Fault>, faults);
        QFETCH(bool, written);
        Stm32SimRig rig;
        QVERIFY(rig.updater.ConnectDevice());
        for (const auto& fault : faults)
            rig.sim.addFault(fault);
        const QByteArray bytes = image(520);
        StdoutCapture out;
        QCOMPARE(rig.updater.Update(span(bytes), {}), written);
        const QByteArray printed = out.take();
        if (written) {
            QCOMPARE(printed, QByteArray());
            QCOMPARE(rig.sim.memory(kFlash, bytes.size()), onDevice(bytes));
        } else {
            QVERIFY2(test_support::isStm32FailureText(printed, "10 NACKs received, command Write"), printed.constData());
            QVERIFY(rig.sim.writes().isEmpty());
        }
    }

    void updateFails_data()
    {
        QTest::addColumn<QList<Stm32Fault>>("faults");
        QTest::addColumn<QString>("message");
        QTest::newRow("garbage for the data")
            << QList<Stm32Fault>{{.kind = Kind::Garbage, .command = 0x31, .stage = Stage::Final, .skip = 1}}
            << "Invalid ACK/NACK received 0xa5, command Write";
        QTest::newRow("no answer to the data")
            << QList<Stm32Fault>{{.kind = Kind::Silence, .command = 0x31, .stage = Stage::Final, .skip = 1}}
            << "receive timeout for 1 bytes, command Write";
        QTest::newRow("pulled out mid-write")
            << QList<Stm32Fault>{{.kind = Kind::PullOut, .command = 0x31, .stage = Stage::Final, .skip = 1}}
            << "receive timeout for 1 bytes, command Write";
        QTest::newRow("erase refused")
            << QList<Stm32Fault>{{.kind = Kind::Nack, .command = 0x44, .stage = Stage::Final}}
            << "NACK received, command Erase Ext";
        QTest::newRow("Get Version refused")
            << QList<Stm32Fault>{{.kind = Kind::Nack, .command = 0x01}} << "NACK received, command Get Ver Rops";
    }
    void updateFails()
    {
        QFETCH(QList<Stm32Fault>, faults);
        QFETCH(QString, message);
        Stm32SimRig rig;
        QVERIFY(rig.updater.ConnectDevice());
        rig.lines.clear();
        for (const auto& fault : faults)
            rig.sim.addFault(fault);
        const QByteArray bytes = image(1024);
        StdoutCapture out;
        QVERIFY(!rig.updater.Update(span(bytes), {}));
        const QByteArray printed = out.take();
        QVERIFY2(test_support::isStm32FailureText(printed, message), printed.constData());
        QCOMPARE(rig.lines, QStringList());  // no after-update line sequence
    }

    // What no caller should send is refused before any byte goes out.
    void refusedBeforeAnyTraffic_data()
    {
        QTest::addColumn<Stm32BootloaderConfig>("config");
        QTest::addColumn<bool>("connect");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("message");
        const Stm32BootloaderConfig plain;
        QTest::newRow("shorter than the trailer") << plain << true << 4 << "image too short: 4 bytes";
        QTest::newRow("empty") << plain << true << 0 << "image too short: 0 bytes";
        QTest::newRow("ragged length") << plain << true << 10 << "image length not a multiple of 4: 10 bytes";
        QTest::newRow("not connected") << plain << false << 16 << "no device identified";
        QTest::newRow("256 pages for Erase") << withCommands(plain, Stm32BootloaderConfig::commandsWithErase())
                                             << true << 255 * 2048 + 4 << "Erase takes at most 255 pages, not 256";
        // 0xFFF0 and above in the count field are mass and bank erase codes.
        QTest::newRow("65521 pages for Extended Erase")
            << plain << true << 0xFFF0 * 2048 + 4 << "Extended Erase takes at most 65520 pages, not 65521";
        QTest::newRow("65536 pages for Extended Erase")
            << plain << true << 0x10000 * 2048 << "Extended Erase takes at most 65520 pages, not 65536";
    }
    void refusedBeforeAnyTraffic()
    {
        QFETCH(Stm32BootloaderConfig, config);
        QFETCH(bool, connect);
        QFETCH(int, size);
        QFETCH(QString, message);
        Stm32SimRig rig(config);
        if (connect)
            QVERIFY(rig.updater.ConnectDevice());
        rig.driver.clearFrames();
        const QByteArray bytes = image(size);
        QList<uint> reported;
        StdoutCapture out;
        QVERIFY(!rig.updater.Update(span(bytes), [&](IFwUpdater::State, unsigned p) { reported << p; }));
        const QByteArray printed = out.take();
        QVERIFY2(test_support::isStm32FailureText(printed, message), printed.constData());
        QCOMPARE(rig.driver.frames(), QList<QByteArray>());
        QCOMPARE(reported, QList<uint>());
    }

    // Only the acknowledgement that ends an extended erase may take longer
    // than a second.
    void eraseAcknowledgementWait_data()
    {
        QTest::addColumn<QByteArray>("commands");
        QTest::addColumn<bool>("written");
        QTest::newRow("extended erase") << Stm32BootloaderConfig::commandsWithExtendedErase() << true;
        QTest::newRow("erase") << Stm32BootloaderConfig::commandsWithErase() << false;
    }
    void eraseAcknowledgementWait()
    {
        QFETCH(QByteArray, commands);
        QFETCH(bool, written);
        Stm32SimRig rig(withCommands({}, commands));
        QVERIFY(rig.updater.ConnectDevice());
        rig.sim.addFault({.kind = Kind::Delay, .stage = Stage::Final, .hold = 1300ms});
        const QByteArray bytes = image(64);
        StdoutCapture out;
        QCOMPARE(rig.updater.Update(span(bytes), {}), written);
        const QByteArray printed = out.take();
        if (!written)
            QVERIFY2(test_support::isStm32FailureText(printed, "receive timeout for 1 bytes, command Erase"), printed.constData());
    }
};

QTEST_GUILESS_MAIN(TestStm32UartUpdate)
#include "tst_stm32_uart_update.moc"
