/*
 * Runs UartFirmwareUpdater against a simulated STM32 bootloader at the other end of a
 * pseudo-terminal. Rig writes an image file, starts the simulator and puts the back-end in a
 * harness; a test then calls connect, then update, and compares the reported statuses and result
 * with what the simulator recorded: commands, erases, memory contents and bytes received. Faults
 * and timings are set on the simulator before the step they are meant to disturb. Messages the
 * back-end prints are checked through a capture of standard output.
 */
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "backend_harness.h"
#include "otp_area.h"
#include "pseudo_terminal.h"
#include "stdout_capture.h"
#include "stm32_bootloader_sim.h"
#include "uart_firmware_updater.h"

using test_support::BackendHarness;
using test_support::PseudoTerminal;
using test_support::Stm32BootloaderConfig;
using test_support::Stm32BootloaderSim;
using test_support::Stm32Fault;

namespace {

using namespace std::chrono_literals;

// The first address is main flash, the second the OTP area with the model id, the third lies in
// RAM.
constexpr std::uint32_t kFlash = 0x08000000;
constexpr std::uint32_t kOtp = 0x1FFF7000;
constexpr std::uint32_t kMarker = 0x20000100;
constexpr std::uint32_t kStart = 0x08000000;
// The model ids connect passes as acceptable. Tests that need a refusal use 9.
const QList<uint8_t> kAccepted{7, 12};

QByteArray pattern(qsizetype size)
{
    // The values run 17, 148, 28 and so on, and repeat after 251 bytes. As 251 is prime, blocks of
    // 256 or 2048 bytes do not repeat the same content, so a block written to the wrong place
    // shows. No byte exceeds 250, so none looks like erased flash (0xFF).
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + 17) % 251);
    return bytes;
}

// A bootloader on a pseudo-terminal and the UART back-end in a worker thread,
// with the image in a file of its own.
struct Rig {
    explicit Rig(const QByteArray& image = pattern(1001), const QString& target_type = "customer",
                 std::uint8_t model_id = 7, const Stm32BootloaderConfig& config = {},
                 std::uint32_t programming_address = kFlash)
        : sim(config)
    {
        // The OTP content is in place before the simulator starts, since the model check during
        // connect reads it.
        sim.setMemory(kOtp, test_support::otpAreaWithModelId(model_id));
        sim.start(pty);
        firmware = dir.filePath("fw.bin");
        QFile file(firmware);
        if (file.open(QIODevice::WriteOnly))
            file.write(image);
        // The file is written by a local QFile that closes when the constructor returns, so the
        // image is complete before a test can start an update.
        harness = std::make_unique<BackendHarness>(std::make_unique<UartFirmwareUpdater>(
            firmware, kStart, programming_address, kOtp, 1024, kMarker, target_type, nullptr));
    }
    ~Rig()
    {
        // The back-end goes first, while the bootloader and the terminal it may still be using
        // exist. Only then is the simulator stopped.
        harness.reset();
        sim.stop();
    }

    ConnectionStatus connect(bool verify = true)
    {
        harness->connectToDevice(pty.slaveName(), kAccepted, verify);
        // Starts at a value that is none of the statuses, so a signal that never came is not
        // mistaken for Connected, which is 0.
        ConnectionStatus status = ConnectionStatus(-1);
        harness->waitForStatus(&status);
        return status;
    }
    // Gives nullopt when no end was reported in time, so a hanging update differs from one that
    // ended in failure (false).
    std::optional<bool> update(int timeout_ms = 30000)
    {
        harness->startUpdate();
        bool ok = false;
        if (!harness->waitForFinished(&ok, timeout_ms))
            return std::nullopt;
        return ok;
    }

    PseudoTerminal pty;
    Stm32BootloaderSim sim;
    QTemporaryDir dir;
    QString firmware;
    std::unique_ptr<BackendHarness> harness;
};

}  // namespace

class TestUartUpdater : public QObject {
    Q_OBJECT

private slots:
    void modelCheck_data()
    {
        QTest::addColumn<QString>("targetType");
        QTest::addColumn<int>("modelId");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<int>("status");
        QTest::newRow("accepted") << "customer" << 12 << true << int(Connected);
        QTest::newRow("refused") << "customer" << 9 << true << int(ConnectionError);
        // Id 9 is not in kAccepted, so this row connects only because the check is left out. The
        // next row shows that the comparison with "service" minds upper and lower case.
        QTest::newRow("service skips the check") << "service" << 9 << true << int(Connected);
        QTest::newRow("Service is no bypass") << "Service" << 9 << true << int(ConnectionError);
        QTest::newRow("no check asked") << "customer" << 9 << false << int(Connected);
    }
    void modelCheck()
    {
        QFETCH(QString, targetType);
        QFETCH(int, modelId);
        QFETCH(bool, verify);
        QFETCH(int, status);
        Rig rig(pattern(64), targetType, std::uint8_t(modelId));
        QCOMPARE(int(rig.connect(verify)), status);
        // 0x11 is the bootloader's Read Memory command. During connect it serves only the model
        // check, so its absence shows that the check was skipped and not merely passed.
        const bool read_otp = rig.sim.commandLog().contains(0x11);
        QCOMPARE(read_otp, verify && targetType != "service");
    }

    // Detection offers a refused device again while it stays plugged in; the
    // chip is still synchronised from the first connect, and each offer must
    // end in the refusal again, not in a failed connect.
    void refusedDeviceIsRefusedAtEveryOffer()
    {
        Rig rig(pattern(64), "customer", 9);
        for (int offer = 1; offer <= 3; ++offer)
            QCOMPARE(rig.connect(), ConnectionError);
        // 0x02 is Get ID.
        QCOMPARE(rig.sim.commandLog().count(0x02), 3);  // identified each time
    }

    void wholeUpdate_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("synchronised");
        QTest::addColumn<int>("productId");
        // 1001 is 4 * 250 + 1, so three bytes of padding make 1004. With 40000 there is no
        // padding, and the last word of the file itself is replaced.
        QTest::newRow("1001 bytes") << 1001 << false << 0x469;
        QTest::newRow("multiple of 4, several progress steps") << 40000 << false << 0x469;
        QTest::newRow("20001 bytes") << 20001 << false << 0x479;
        QTest::newRow("20001 bytes, 16-byte units") << 20001 << false << 0x482;
        // Left in its bootloader by an earlier run of the program, or another tool.
        QTest::newRow("chip already synchronised") << 40000 << true << 0x469;
    }
    void wholeUpdate()
    {
        QFETCH(int, size);
        QFETCH(bool, synchronised);
        QFETCH(int, productId);
        const QByteArray file = pattern(size);
        Stm32BootloaderConfig config = Stm32BootloaderConfig::forProduct(std::uint16_t(productId));
        config.synchronised = synchronised;
        Rig rig(file, "customer", 7, config);
        QCOMPARE(rig.connect(), Connected);
        QCOMPARE(rig.update(), std::optional<bool>(true));

        // The image's last word (the file's, or the padded one) carries the
        // MCU id on the device.
        QByteArray expected = file;
        while (expected.size() % 4)
            expected.append('\0');
        // The whole last word is replaced, real file bytes included. For 1001 bytes this is offset
        // 1000 to 1003, where the file's last byte and the three padding zeros stood.
        expected.replace(expected.size() - 4, 4, QByteArray("\x01\x00\x00\x00", 4));
        QCOMPARE(rig.sim.memory(kFlash, expected.size()), expected);
        QCOMPARE(rig.sim.memory(kMarker, 4), QByteArray("PUWF"));
        // Go's last acknowledgement is not awaited: the device may still be
        // reading the address when the update has ended.
        QTRY_COMPARE_WITH_TIMEOUT(rig.sim.goAddress(), std::optional<std::uint32_t>(kStart), 5000);

        const QList<int> progress = rig.harness->progress();
        QVERIFY(!progress.isEmpty());
        QCOMPARE(progress.first(), 0);
        // Equal neighbours are allowed; only a step backwards fails.
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        QCOMPARE(rig.harness->events().first(), QString("status:0"));
        QCOMPARE(rig.harness->events().last(), QString("finished:1"));
    }

    void failedGoStillEndsWell()
    {
        Rig rig;
        // 0x21 is Go, sent once the image is in flash, so a refusal costs the start but not the
        // update: the result stays true and only a message is printed.
        rig.sim.addFault({.kind = Stm32Fault::Kind::Nack, .command = 0x21, .count = -1});
        QCOMPARE(rig.connect(), Connected);
        test_support::StdoutCapture out;
        const auto result = rig.update();
        const QByteArray printed = out.take();
        QCOMPARE(result, std::optional<bool>(true));
        QVERIFY2(printed.contains("stm32_uart_updater"), printed.constData());
        QVERIFY(!rig.sim.running());
    }

    void reconnectsAfterAFailedConnect()
    {
        Rig rig;
        // The bootloader never answers the synchronisation byte, which must end as Disconnected.
        // ConnectionError is kept for a device that answers but is refused.
        rig.sim.addFault({.kind = Stm32Fault::Kind::Silence, .command = Stm32Fault::kSync, .count = -1});
        QCOMPARE(rig.connect(), Disconnected);
        // The same back-end object is used again on the same port, so anything the failed connect
        // left open or remembered would spoil the next one.
        rig.sim.clearFaults();
        rig.sim.reset();
        QCOMPARE(rig.connect(), Connected);
        QCOMPARE(rig.update(), std::optional<bool>(true));
    }

    // A device attached while its application still prints on the line: a
    // pair of acknowledgement bytes guessed from that text must not outlast
    // the connect it spoiled, so a later offer finds the bootloader.
    void applicationStillPrinting_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("'u', the other pair's ACK") << QByteArray("uuuu");
        QTest::newRow("'?', the other pair's NACK") << QByteArray("????");
    }
    void applicationStillPrinting()
    {
        QFETCH(QByteArray, text);
        Stm32BootloaderConfig config;
        config.application_text = text;
        config.application_time = 1000ms;
        Rig rig(pattern(4000), "customer", 7, config);
        QList<ConnectionStatus> offers;
        test_support::StdoutCapture out;
        // The text stops after 1000 ms, so a later offer can succeed. Six offers bound the loop
        // should the back-end never recover.
        while (offers.size() < 6 && !offers.contains(Connected))
            offers << rig.connect();
        out.take();
        QCOMPARE(offers.first(), Disconnected);
        QVERIFY2(offers.contains(Connected), qPrintable(QString::number(offers.size())));
        QCOMPARE(rig.update(), std::optional<bool>(true));
        // The last four of the 4000 bytes are left out, because the update writes the MCU id
        // there.
        QCOMPARE(rig.sim.memory(kFlash, 3996), pattern(4000).left(3996));
    }

    // An image that does not lie in the chip's flash (the default address 0,
    // or past its end) is refused before anything is erased or written.
    void imageOutsideFlashIsRefused_data()
    {
        QTest::addColumn<uint>("address");
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("address 0") << 0u << 64 << QByteArray("image of 64 bytes at 0x00000000 does not lie inside");
        // The size in the message is the padded one, 1004 and not 1001. From 0x0807FF00 such an
        // image ends at 0x080802EC, 748 bytes past 0x08080000.
        QTest::newRow("past the end") << 0x0807FF00u << 1001 << QByteArray("image of 1004 bytes at 0x0807ff00");
        // 0x08000004 lies inside the flash but 4 bytes past a 16-byte boundary, so only the
        // alignment check can refuse it.
        QTest::newRow("between units") << kFlash + 4 << 64 << QByteArray("is not a multiple of 16");
    }
    void imageOutsideFlashIsRefused()
    {
        QFETCH(uint, address);
        QFETCH(int, size);
        QFETCH(QByteArray, message);
        Rig rig(pattern(size), "customer", 7, {}, address);
        QCOMPARE(rig.connect(), Connected);
        // Taken after connect and before the update, to show that not one byte of flash changes.
        const QByteArray flash = rig.sim.flash();
        test_support::StdoutCapture out;
        QCOMPARE(rig.update(), std::optional<bool>(false));
        const QByteArray printed = out.take();
        QVERIFY2(printed.contains(message), printed.constData());
        QVERIFY(rig.sim.erases().isEmpty());
        QCOMPARE(rig.sim.flash(), flash);
        QCOMPARE(rig.harness->events().last(), QString("finished:0"));
    }

    // An erase of 250 pages takes the chip seconds; a device pulled out in
    // the middle of it still ends the update within the wait for it.
    void devicePulledOutDuringALongErase()
    {
        Stm32BootloaderConfig config;
        config.erase_time_per_page = 24ms;
        // 250 pages of 2048 bytes at 24 ms each make an erase of about 6 seconds.
        Rig rig(pattern(250 * 2048), "customer", 7, config);
        QCOMPARE(rig.connect(), Connected);
        // Started through the harness and not through update(), which would block until the end
        // and leave no chance to pull the device out.
        rig.harness->startUpdate();
        QTRY_VERIFY_WITH_TIMEOUT(rig.sim.commandLog().contains(0x44), 10000);
        // 0x44 is the extended erase command. One second after it was seen, about five seconds of
        // the erase are still to come.
        QTest::qWait(1000);
        test_support::StdoutCapture out;
        rig.sim.pullOut();
        QElapsedTimer timer;
        timer.start();
        // Starts as true, so the check for failure below cannot pass on a value nobody set.
        bool ok = true;
        QVERIFY(rig.harness->waitForFinished(&ok, 20000));
        QVERIFY(!ok);
        QVERIFY2(timer.elapsed() < 12000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(out.take().contains("command Erase Ext"));
    }

    void unusableImage_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<qint64>("sparseSize");  // the file grown to this, unwritten; 0: as written
        QTest::addColumn<QString>("linkTo");     // the image file a link to this, when set
        QTest::addColumn<QByteArray>("message");
        const QByteArray too_large("is larger than the largest flash (2097152 bytes)");
        QTest::newRow("missing") << false << QByteArray() << qint64(0) << QString()
                                 << QByteArray("not found/could not be opened");
        QTest::newRow("empty") << true << QByteArray() << qint64(0) << QString() << QByteArray("too short");
        QTest::newRow("three bytes") << true << QByteArray("abc") << qint64(0) << QString() << QByteArray("too short");
        QTest::newRow("one word over 2 MiB") << true << QByteArray() << qint64(2 * 1024 * 1024 + 4) << QString()
                                             << too_large;
        QTest::newRow("1 TiB") << true << QByteArray() << (qint64(1) << 40) << QString() << too_large;
        // A device file reports size 0, yet reading it never ends. The expected message is "too
        // large" and not "too short", so the back-end must go by the bytes it reads and stop at
        // the limit.
        QTest::newRow("a device file that never ends") << true << QByteArray() << qint64(0) << "/dev/zero"
                                                       << too_large;
    }
    void unusableImage()
    {
        QFETCH(bool, exists);
        QFETCH(QByteArray, content);
        QFETCH(qint64, sparseSize);
        QFETCH(QString, linkTo);
        QFETCH(QByteArray, message);
        Rig rig(content);
        // A link can only be made under a free name, so the file written by Rig goes in that case
        // too.
        if (!exists || !linkTo.isEmpty())
            QFile::remove(rig.firmware);
        if (!linkTo.isEmpty())
            QVERIFY(QFile::link(linkTo, rig.firmware));
        if (sparseSize > 0 && !QFile::resize(rig.firmware, sparseSize))
            QSKIP("the temporary folder's file system holds no such sparse file");
        QCOMPARE(rig.connect(), Connected);
        // The count after the update must equal this one: an unusable image is refused before a
        // single byte is sent to the device.
        const qint64 before = rig.sim.bytesReceived();
        test_support::StdoutCapture out;
        const auto result = rig.update();
        const QByteArray printed = out.take();
        QCOMPARE(result, std::optional<bool>(false));
        QVERIFY2(printed.contains(message), printed.constData());
        QVERIFY(printed.contains(rig.firmware.toLocal8Bit()));
        QCOMPARE(rig.sim.bytesReceived(), before);
    }

    void devicePulledOutMidWrite()
    {
        Rig rig(pattern(64 * 1024));
        QCOMPARE(rig.connect(), Connected);
        // Counted from what connect has already sent, so the break comes 20000 bytes into the
        // update, well before the 64 KiB are through.
        rig.sim.pullOutAfterReceived(rig.sim.bytesReceived() + 20000);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(rig.update(), std::optional<bool>(false));
        QVERIFY2(timer.elapsed() < 8000, qPrintable(QString::number(timer.elapsed())));

        // The same back-end takes the next device.
        PseudoTerminal pty;
        Stm32BootloaderSim sim;
        sim.setMemory(kOtp, test_support::otpAreaWithModelId(7));
        sim.start(pty);
        // This device also has model id 7, so the connect succeeds with or without the model
        // check.
        rig.harness->connectToDevice(pty.slaveName(), kAccepted);
        ConnectionStatus status = ConnectionStatus(-1);
        QVERIFY(rig.harness->waitForStatus(&status));
        QCOMPARE(status, Connected);
        // Disconnected while the second simulator still runs. Both it and its terminal are
        // destroyed before rig, whose back-end would otherwise still hold their port.
        rig.harness->disconnectDevice();
        QVERIFY(rig.harness->waitForStatus(&status));
        QCOMPARE(status, Disconnected);
        sim.stop();
    }
};

QTEST_GUILESS_MAIN(TestUartUpdater)
#include "tst_uart_updater.moc"
