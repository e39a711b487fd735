// The bootloader simulator must speak the protocol as a chip does, not only
// what our own client sends: a public client (stm32flash) writes an image to
// it over a pseudo-terminal and reads it back.
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "pseudo_terminal.h"
#include "stm32_bootloader_sim.h"

using test_support::PseudoTerminal;
using test_support::Stm32BootloaderConfig;
using test_support::Stm32BootloaderSim;
using test_support::Stm32Fault;

Q_DECLARE_METATYPE(Stm32BootloaderConfig)

namespace {

char xorOf(const QByteArray& bytes)
{
    char x = 0;
    for (const char c : bytes)
        x ^= c;
    return x;
}

QByteArray addressFrame(std::uint32_t address)
{
    QByteArray frame;
    for (const int shift : {24, 16, 8, 0})
        frame.append(char(address >> shift));
    frame.append(xorOf(frame));
    return frame;
}

// The device's answer to bytes from the line, in process.
QByteArray answer(Stm32BootloaderSim& sim, const QByteArray& bytes)
{
    QByteArray out;
    for (const auto& segment : sim.receive(bytes))
        out += segment.bytes;
    return out;
}

QByteArray randomImage(qsizetype size)
{
    QByteArray image(size, Qt::Uninitialized);
    QRandomGenerator generator(size);
    for (char& c : image)
        c = char(generator.bounded(256));
    return image;
}

}  // namespace

class TestStm32BootloaderSim : public QObject {
    Q_OBJECT

    QString stm32flash_;

    // Runs stm32flash against the device on a fresh pseudo-terminal; its exit
    // code, or -1 when it did not end within 30 s.
    int runStm32flash(Stm32BootloaderSim& sim, QStringList arguments, QByteArray* output = nullptr)
    {
        PseudoTerminal pty;
        if (!pty.isOpen() || !sim.start(pty))
            return -1;
        // The pseudo-terminal cannot carry parity, so the line runs 8N1.
        arguments = QStringList{"-m", "8n1", "-b", "115200"} + arguments + QStringList{pty.slaveName()};
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(stm32flash_, arguments);
        const bool finished = process.waitForFinished(30000);
        if (!finished) {
            process.kill();
            process.waitForFinished(2000);
        }
        sim.stop();
        const QByteArray log = process.readAll();
        if (output)
            *output = log;
        const int code = finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        if (code != 0)
            qInfo().noquote() << "stm32flash" << arguments.join(' ') << "ended with" << code << "\n" << log;
        return code;
    }

    QString writeFile(const QTemporaryDir& dir, const QByteArray& bytes)
    {
        const QString path = dir.filePath("image.bin");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return {};
        return path;
    }

private slots:
    void initTestCase()
    {
        stm32flash_ = QStandardPaths::findExecutable("stm32flash");
    }

    // stm32flash writes with verification (it reads every block back), then
    // reads the image again into a file; the device's flash must hold the
    // image byte for byte and nothing outside it may change.
    void stm32flashWritesAndReadsBack_data()
    {
        QTest::addColumn<QByteArray>("commands");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("productId");  // stm32flash 0.7 knows no 0x482
        const QByteArray ext = Stm32BootloaderConfig::commandsWithExtendedErase();
        QTest::newRow("extended erase") << ext << 70001 << 0x469;
        QTest::newRow("erase") << Stm32BootloaderConfig::commandsWithErase() << 5000 << 0x469;
        // Lengths whose last word ends half a unit in: one write each.
        QTest::newRow("1001 bytes") << ext << 1001 << 0x469;
        QTest::newRow("20001 bytes") << ext << 20001 << 0x469;
    }
    void stm32flashWritesAndReadsBack()
    {
        if (stm32flash_.isEmpty())
            QSKIP("stm32flash is not installed (scripts/install-deps.sh installs it)");
        QFETCH(QByteArray, commands);
        QFETCH(int, size);
        QFETCH(int, productId);

        Stm32BootloaderConfig config = Stm32BootloaderConfig::forProduct(std::uint16_t(productId));
        config.commands = commands;
        Stm32BootloaderSim sim(config);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray image = randomImage(size);
        const QString image_path = writeFile(dir, image);
        QVERIFY(!image_path.isEmpty());
        const QString read_path = dir.filePath("read.bin");
        // Something outside the image that the page erase must leave alone.
        const quint32 far = config.flash_start + 200 * config.page_size;
        QVERIFY(sim.setMemory(far, "keep"));

        QCOMPARE(runStm32flash(sim, {"-v", "-w", image_path, "-S", "0x08000000"}), 0);
        QCOMPARE(sim.memory(config.flash_start, size), image);
        QCOMPARE(sim.memory(far, 4), QByteArray("keep"));
        QVERIFY(!sim.erases().isEmpty());
        QCOMPARE(sim.erases().front().command, std::uint8_t(commands.contains(char(0x44)) ? 0x44 : 0x43));

        QCOMPARE(runStm32flash(sim, {"-r", read_path, "-S", QString("0x08000000:%1").arg(size)}), 0);
        QFile read(read_path);
        QVERIFY(read.open(QIODevice::ReadOnly));
        QCOMPARE(read.readAll(), image);
    }

    // Flash takes one write per unit and erase, as the chip of the product id
    // programs it; a write is "address+length", then "ok" or "refused".
    void programsFlashInUnits_data()
    {
        QTest::addColumn<Stm32BootloaderConfig>("config");
        QTest::addColumn<QStringList>("writes");
        const auto g4 = Stm32BootloaderConfig::forProduct(0x469);
        const auto u5 = Stm32BootloaderConfig::forProduct(0x482);
        QTest::newRow("0x469: a unit takes one write") << g4 << QStringList{"0+8 ok", "0+8 refused", "8+8 ok"};
        QTest::newRow("0x469: the rest of a part unit stays erased")
            << g4 << QStringList{"0+4 ok", "4+4 refused", "8+12 ok", "16+4 refused", "24+256 ok"};
        QTest::newRow("0x482: whole units only")
            << u5 << QStringList{"0+8 refused", "8+16 refused", "0+20 refused", "0+16 ok", "16+32 ok"};
        QTest::newRow("0x482: a unit takes one write") << u5 << QStringList{"0+16 ok", "0+16 refused"};
        Stm32BootloaderConfig words = g4;
        words.program_unit = 4;
        QTest::newRow("4-byte units when asked") << words << QStringList{"0+4 ok", "4+4 ok", "4+4 refused"};
    }
    void programsFlashInUnits()
    {
        QFETCH(Stm32BootloaderConfig, config);
        QFETCH(QStringList, writes);
        Stm32BootloaderSim sim(config);
        QCOMPARE(answer(sim, QByteArray(1, char(0x7F))), QByteArray(1, char(0x79)));
        QByteArray expected(512, char(0xFF));
        for (const QString& step : writes) {
            const QStringList parts = step.split(QRegularExpression("[+ ]"));
            const quint32 offset = parts[0].toUInt();
            const int length = parts[1].toInt();
            const QByteArray data = randomImage(length);
            const std::uint32_t address = config.flash_start + offset;
            QByteArray frame = QByteArray(1, char(length - 1)) + data;
            frame.append(xorOf(frame));
            QByteArray replies = answer(sim, QByteArray::fromHex("31ce"));
            replies += answer(sim, addressFrame(address));
            replies += answer(sim, frame);
            const bool taken = parts[2] == "ok";
            QCOMPARE(replies, QByteArray(3, char(0x79)).left(taken ? 3 : 2) + (taken ? "" : "\x1f"));
            if (taken)
                expected.replace(offset, length, data);
        }
        QCOMPARE(sim.memory(config.flash_start, expected.size()), expected);
    }

    // Go as a public client sends it: the device jumps and falls silent.
    void stm32flashStartsTheFirmware()
    {
        if (stm32flash_.isEmpty())
            QSKIP("stm32flash is not installed (scripts/install-deps.sh installs it)");
        Stm32BootloaderSim sim;
        QCOMPARE(runStm32flash(sim, {"-g", "0x08000000"}), 0);
        QTRY_COMPARE_WITH_TIMEOUT(sim.goAddress(), std::optional<std::uint32_t>(0x08000000), 5000);
        QVERIFY(sim.running());
    }

    // The device goes in the middle of a data frame: the client on the
    // serial port sees the line fail and gives up instead of hanging.
    void stm32flashSeesThePullOut()
    {
        if (stm32flash_.isEmpty())
            QSKIP("stm32flash is not installed (scripts/install-deps.sh installs it)");
        Stm32BootloaderSim sim;
        QTemporaryDir dir;
        const QString path = writeFile(dir, randomImage(4096));
        QVERIFY(!path.isEmpty());
        sim.pullOutAfterReceived(600);  // within the third data frame
        const int code = runStm32flash(sim, {"-w", path, "-S", "0x08000000"});
        QVERIFY(code > 0);
        QVERIFY(sim.pulledOut());
        QCOMPARE(sim.bytesReceived(), 600);
        QCOMPARE(sim.writes().size(), 2);
    }

    // A paced device holds every frame for its time on the line, so a read
    // takes at least the line time of the bytes that cross it.
    void pacedLineTakesItsTime()
    {
        if (stm32flash_.isEmpty())
            QSKIP("stm32flash is not installed (scripts/install-deps.sh installs it)");
        Stm32BootloaderConfig config;
        config.line_baud = 57600;
        Stm32BootloaderSim sim(config);
        QTemporaryDir dir;
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(runStm32flash(sim, {"-r", dir.filePath("read.bin"), "-S", "0x08000000:4096"}), 0);
        const qint64 line_ms = qint64(4096) * 11 * 1000 / 57600;  // the data alone
        QVERIFY2(timer.elapsed() >= line_ms, qPrintable(QString::number(timer.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestStm32BootloaderSim)
#include "tst_stm32_bootloader_sim.moc"
