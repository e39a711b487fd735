#include <QElapsedTimer>
#include <QMutex>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <memory>
#include <thread>
#include <vector>

#include "firmware_updater_base.h"
#include "pseudo_terminal.h"
#include "simulated_devices.h"
#include "support_paths.h"
#include "uart.h"
#include "uart_interface.h"

using namespace std::chrono_literals;
using test_support::PseudoTerminal;

namespace {

// The adapter pair as the UART way wires it: the test thread plays the
// worker thread, Uart lives in a serial thread of its own.
struct Line {
    explicit Line(const QString& port)
    {
        uart = new Uart(port, 460800, &semaphore, nullptr);
        uart->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, uart, &QObject::deleteLater);
        QObject::connect(&iface, &UartInterface::TransmitData, uart, &Uart::onTransmit);
        QObject::connect(&iface, &UartInterface::SetRxCallback, uart, &Uart::onSetRxCallback);
        thread.start();
    }
    ~Line()
    {
        thread.quit();
        thread.wait();
    }

    QSemaphore semaphore{1};
    UartInterface iface{&semaphore, nullptr};
    QThread thread;
    Uart* uart;
};

std::vector<std::byte> bytes(const QByteArray& text)
{
    std::vector<std::byte> out;
    for (char c : text)
        out.push_back(std::byte(static_cast<unsigned char>(c)));
    return out;
}

QByteArray readAtLeast(PseudoTerminal& pty, qsizetype n)
{
    QByteArray got;
    QElapsedTimer timer;
    timer.start();
    while (got.size() < n && timer.elapsed() < 3000)
        got += pty.read(100ms);
    return got;
}

// Collects what the receive callback is given, from the serial thread.
struct Received {
    QMutex mutex;
    QByteArray bytes;
    hal::uart::RxByte_ISR callback()
    {
        return [this](std::byte b) {
            QMutexLocker lock(&mutex);
            bytes.append(char(b));
        };
    }
    QByteArray get()
    {
        QMutexLocker lock(&mutex);
        return bytes;
    }
};

}  // namespace

class TestSerialLine : public QObject {
    Q_OBJECT

private slots:
    void setupIsFixed()
    {
        QSemaphore semaphore(1);
        UartInterface iface(&semaphore, nullptr);
        iface.Setup(hal::uart::IUartDriver::Rate::kBootloaderRate, hal::uart::IUartDriver::Settings::k8E1);
        const hal::uart::UartSetup setup = iface.GetSetup();
        QCOMPARE(setup.rate, hal::uart::IUartDriver::Rate::kHostRate);
        QCOMPARE(setup.settings, hal::uart::IUartDriver::Settings::k8E1);
        QCOMPARE(iface.TransmitterActive(), false);
        QVERIFY(!iface.SubscribeOnError([](unsigned) {}));
        QVERIFY(!iface.SubscribeOnBreak([] {}));
    }

    void framesLeaveInOrderAndLeaveOneToken()
    {
        PseudoTerminal pty;
        QVERIFY(pty.isOpen());
        Line line(pty.slaveName());
        // A frame larger than the terminal's buffer is reported in pieces; it
        // still counts as one frame.
        QByteArray big(20000, 'x');
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 7);
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            line.iface.Transmit(bytes("\x7f"));
            line.iface.Transmit(bytes(big));
            line.iface.Transmit(bytes("\x01\xfe"));
            sent = true;
        });
        const QByteArray got = readAtLeast(pty, 1 + big.size() + 2);
        sender.join();
        QVERIFY(sent);
        QCOMPARE(got, QByteArray("\x7f") + big + QByteArray("\x01\xfe"));
        QCOMPARE(line.semaphore.available(), 1);
    }

    void receivedBytesReachTheLatestCallback()
    {
        PseudoTerminal pty;
        Line line(pty.slaveName());
        // Before any callback is installed, bytes are dropped.
        QVERIFY(pty.write("early"));
        QTest::qWait(100);

        Received first, second;
        ListenerCookie old_cookie = line.iface.SubscribeOnRx(first.callback());
        ListenerCookie new_cookie = line.iface.SubscribeOnRx(second.callback());
        old_cookie.reset();
        // The callback is installed through the same queue as frames, so it is
        // in place once a frame has left.
        line.iface.Transmit(bytes("?"));
        QCOMPARE(readAtLeast(pty, 1), QByteArray("?"));
        QVERIFY(pty.write(QByteArray("\x79\x1f\x00\xff", 4)));
        QTRY_COMPARE_WITH_TIMEOUT(second.get(), QByteArray("\x79\x1f\x00\xff", 4), 3000);
        QCOMPARE(first.get(), QByteArray());
    }

    void transmitReturnsWhenTheDeviceIsGone()
    {
        auto pty = std::make_unique<PseudoTerminal>();
        Line line(pty->slaveName());
        pty->closeMaster();
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < 3; ++i)
            line.iface.Transmit(bytes(QByteArray(300, 'a')));
        QVERIFY2(timer.elapsed() < 3 * UartInterface::kWriteReportTimeoutMs + 1000,
                 qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(line.semaphore.available(), 1);
    }

    // A hung-up line is closed; a frame that was still waiting for its
    // report when it went is let go at once, and so is every later one.
    void goneDeviceClosesTheLine()
    {
        auto pty = std::make_unique<PseudoTerminal>();
        Line line(pty->slaveName());
        const auto lineOpen = [&line] {
            bool open = false;
            QMetaObject::invokeMethod(line.uart, [&] { open = line.uart->isOpen(); }, Qt::BlockingQueuedConnection);
            return open;
        };
        // Far more than the terminal holds while nobody reads the other end.
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            line.iface.Transmit(bytes(QByteArray(256 * 1024, 'a')));
            sent = true;
        });
        QTest::qWait(200);
        QVERIFY(!sent);
        QVERIFY(lineOpen());

        QElapsedTimer timer;
        timer.start();
        pty->closeMaster();
        QTRY_VERIFY_WITH_TIMEOUT(sent, 5000);
        sender.join();
        QVERIFY2(timer.elapsed() < UartInterface::kWriteReportTimeoutMs, qPrintable(QString::number(timer.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(!lineOpen(), 2000);

        timer.restart();
        line.iface.Transmit(bytes("\x7f"));
        QVERIFY2(timer.elapsed() < UartInterface::kWriteReportTimeoutMs, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(line.semaphore.available(), 1);
    }

    // A port that cannot be opened (unplugged since it was listed, held by
    // another program) fails the connect; the program stays up and takes the
    // next port that opens.
    void unopenablePortFailsTheConnect_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("uart") << "uart";
        QTest::newRow("mcuboot") << "mcuboot";
    }
    void unopenablePortFailsTheConnect()
    {
        QFETCH(QString, way);
        std::unique_ptr<test_support::Stm32UartDevice> uart_device;
        std::unique_ptr<test_support::McubootDevice> mcuboot_device;
        QString port;
        if (way == "uart") {
            uart_device = std::make_unique<test_support::Stm32UartDevice>(7);
            port = uart_device->portName();
        } else {
            mcuboot_device = std::make_unique<test_support::McubootDevice>(7);
            port = mcuboot_device->portName();
        }
        QProcess process;
        process.start(test_support::supportProgram("open_serial_port"), {way, "/dev/does-not-exist", port});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(process.readAllStandardOutput()),
                 QString("/dev/does-not-exist %1\n%2 %3\n").arg(int(Disconnected)).arg(port).arg(int(Connected)));
        if (way == "uart")
            QVERIFY(process.readAllStandardError().contains("Failed to open port \"/dev/does-not-exist\""));
    }
};

QTEST_GUILESS_MAIN(TestSerialLine)
#include "tst_serial_line.moc"
