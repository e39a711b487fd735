// The bootloader simulator must speak the protocol as a chip does, not only
// what our own client sends: a public client (stm32flash) writes an image to
// it over a pseudo-terminal and reads it back.
#include <QElapsedTimer>
#include <QProcess>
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

namespace {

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
        QTest::newRow("extended erase") << Stm32BootloaderConfig::commandsWithExtendedErase() << 70001;
        QTest::newRow("erase") << Stm32BootloaderConfig::commandsWithErase() << 5000;
    }
    void stm32flashWritesAndReadsBack()
    {
        if (stm32flash_.isEmpty())
            QSKIP("stm32flash is not installed (scripts/install-deps.sh installs it)");
        QFETCH(QByteArray, commands);
        QFETCH(int, size);

        Stm32BootloaderConfig config;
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
