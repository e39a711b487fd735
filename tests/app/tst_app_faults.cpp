// Faults through the whole program, seen in its window: each one ends in the
// fixed error text (and a diagnostic where the way gives one), and the window
// goes on to accept the next device.
#include <QTest>

#include <memory>
#include <vector>

#include "mcuboot_serial_updater.h"
#include "simulated_devices.h"
#include "stdout_capture.h"
#include "uart_firmware_updater.h"
#include "window_fixture.h"

using test_support::McubootDevice;
using test_support::SmpDeviceSimulator;
using test_support::Stm32Fault;
using test_support::Stm32UartDevice;
using test_support::WindowFixture;

namespace {


const QString kWaiting = QStringLiteral("UPDATE off grey 0 \"\"");
const QString kReady = QStringLiteral("UPDATE on black 0 \"\"");
const QString kDone = QStringLiteral("DONE off black 100 \"");
const QString kRefused = QStringLiteral("UPDATE off grey 0 \"<error>\"");

// A failed update: the button keeps "UPDATING", grey, the bar the error text.
bool isFailedUpdate(const QString& display)
{
    return display.startsWith("UPDATING off grey ") && display.endsWith(" \"<error>\"");
}

// The program over one serial way, and the devices a test plugs in, one at
// a time, all accepted model 7 unless told otherwise.
struct SerialRig {
    explicit SerialRig(const QString& way, const QByteArray& extra_ini = {})
        : uart(way == "uart"), app{(uart ? test_support::uartConfig() : test_support::mcubootConfig()) + extra_ini}, f(app)
    {
    }
    ~SerialRig()
    {
        if (!port.isEmpty())
            app.ports.unplug(port);
        f.settle();
    }

    void plugIn(std::uint8_t model_id = 7)
    {
        if (uart) {
            uart_devices.push_back(std::make_unique<Stm32UartDevice>(model_id));
            port = uart_devices.back()->portName();
        } else {
            mcuboot_devices.push_back(std::make_unique<McubootDevice>(model_id));
            port = mcuboot_devices.back()->portName();
        }
        app.ports.plug(port, 0x10c4, 0xea60);
    }
    // The port leaves the listing; the device itself stays until the end, so
    // that an offer still on its way finds a line.
    void unplug()
    {
        app.ports.unplug(port);
        port.clear();
    }
    Stm32UartDevice& uartDevice() { return *uart_devices.back(); }
    SmpDeviceSimulator& mcubootSim() { return mcuboot_devices.back()->sim; }

    bool uart;
    WindowFixture::Application app;
    WindowFixture f;
    QString port;
    std::vector<std::unique_ptr<Stm32UartDevice>> uart_devices;
    std::vector<std::unique_ptr<McubootDevice>> mcuboot_devices;
};

// After a fault: the device goes, the window waits, and a fresh device is
// accepted and updated.
void nextDeviceIsUpdated(SerialRig& rig)
{
    rig.unplug();
    QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), kWaiting, 5000);
    rig.plugIn();
    QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), kReady, 5000);
    rig.f.clickUpdate();
    QTRY_VERIFY2_WITH_TIMEOUT(rig.f.display().startsWith(kDone), qPrintable(rig.f.display()), 15000);
}

void addWays()
{
    QTest::addColumn<QString>("way");
}

}  // namespace

class TestAppFaults : public QObject {
    Q_OBJECT

private slots:
    void faultDuringTheWrite_data()
    {
        addWays();
        QTest::addColumn<QString>("fault");
        for (const char* way : {"uart", "mcuboot"}) {
            for (const char* fault : {"pulled out", "stops answering"})
                QTest::addRow("%s, %s", way, fault) << QString(way) << QString(fault);
        }
    }
    void faultDuringTheWrite()
    {
        QFETCH(QString, way);
        QFETCH(QString, fault);
        SerialRig rig(way);
        rig.f.installation.writeFile("fw.bin", test_support::patternImage(64 * 1024));
        rig.plugIn();
        QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), kReady, 5000);

        // The bridge stays attached, so the port stays listed while its line
        // has gone dead.
        if (rig.uart && fault == "pulled out") {
            auto& sim = rig.uartDevice().sim;
            sim.pullOutAfterReceived(sim.bytesReceived() + 20000);
        } else if (rig.uart) {
            rig.uartDevice().sim.addFault({.kind = Stm32Fault::Kind::Silence,
                                           .command = 0x31,
                                           .stage = Stm32Fault::Stage::Final,
                                           .skip = 60,
                                           .count = -1});
        } else {
            const unsigned kind = fault == "pulled out" ? SmpDeviceSimulator::PullOut : SmpDeviceSimulator::NoReply;
            rig.mcubootSim().addFault({SmpDeviceSimulator::Command::ImageUpload, kind, 15, -1});
        }
        test_support::StdoutCapture out;
        rig.f.clickUpdate();
        QTRY_VERIFY_WITH_TIMEOUT(isFailedUpdate(rig.f.display()), 15000);
        const QByteArray printed = out.take();
        QVERIFY2(isFailedUpdate(rig.f.display()), qPrintable(rig.f.display()));
        // The UART client tells why on standard output; MCUboot stays quiet
        // unless verbose.
        if (rig.uart)
            QVERIFY2(printed.contains("stm32_uart_updater.cpp:"), printed.constData());
        if (rig.uart)
            QVERIFY(rig.uartDevice().sim.goAddress() == std::nullopt);
        else
            QCOMPARE(rig.mcubootSim().resetCount(), 0);

        nextDeviceIsUpdated(rig);
    }

    void unusableImage_data()
    {
        addWays();
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("diagnostic");
        QTest::newRow("uart, missing") << "uart" << false << "not found/could not be opened";
        QTest::newRow("uart, empty") << "uart" << true << "is too short to be a firmware image";
        QTest::newRow("mcuboot, missing") << "mcuboot" << false << "McubootSerialUpdater: cannot open";
        QTest::newRow("mcuboot, empty") << "mcuboot" << true << "McubootSerialUpdater: image file is empty";
    }
    void unusableImage()
    {
        QFETCH(QString, way);
        QFETCH(bool, exists);
        QFETCH(QString, diagnostic);
        SerialRig rig(way);
        if (exists)
            rig.f.installation.writeFile("fw.bin", {});
        rig.plugIn();
        QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), kReady, 5000);

        if (!rig.uart)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(diagnostic)));
        test_support::StdoutCapture out;
        rig.f.clickUpdate();
        QTRY_VERIFY_WITH_TIMEOUT(isFailedUpdate(rig.f.display()), 5000);
        const QByteArray printed = out.take();
        QVERIFY2(isFailedUpdate(rig.f.display()), qPrintable(rig.f.display()));
        if (rig.uart) {
            QVERIFY2(printed.contains(diagnostic.toUtf8()), printed.constData());
            QVERIFY(printed.contains(rig.f.installation.dir().filePath("fw.bin").toLocal8Bit()));
            QCOMPARE(rig.uartDevice().sim.erases().size(), 0);
        } else {
            QCOMPARE(rig.mcubootSim().requests(SmpDeviceSimulator::Command::ImageUpload).size(), 0);
            QCOMPARE(rig.mcubootSim().resetCount(), 0);
        }

        // Once the image is there, the next device takes it.
        rig.f.installation.writeFile("fw.bin", test_support::patternImage(4000));
        nextDeviceIsUpdated(rig);
    }

    void missingConfiguration()
    {
        WindowFixture::Application app{std::nullopt};
        WindowFixture f(app);
        QCOMPARE(f.window->windowTitle(), QString("Quorvel firmware updater"));
        QVERIFY(qobject_cast<UartFirmwareUpdater*>(f.backend));
        // No products: a device of any ids is never offered.
        Stm32UartDevice device(7);
        app.ports.plug(device.portName(), 0x10c4, 0xea60);
        QTest::qWait(400);
        QCOMPARE(f.display(), kWaiting);
        QCOMPARE(device.sim.syncCount(), 0);
        app.ports.unplug(device.portName());
    }

    // Values that do not convert become 0 or the empty text; each such
    // installation still comes to a clear end in the window.
    void valuesThatDoNotConvert_data()
    {
        addWays();
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("clickUpdate");
        // A hexadecimal size is no decimal number: an OTP area of 0 bytes holds
        // no model id.
        QTest::newRow("otp_size=0x400") << "uart" << QByteArray("otp_size=0x400\n") << kRefused << false;
        QTest::newRow("device_id_list=seven") << "uart" << QByteArray("device_id_list=seven\n") << kRefused
                                              << false;
        // A leading 0 means octal: the image would go to address 0, outside
        // the flash, and the device refuses it.
        QTest::newRow("programming_address=08000000")
            << "uart" << QByteArray("programming_address=08000000\n") << "<failed update>" << true;
        QTest::newRow("mcuboot, device_id_list=seven") << "mcuboot" << QByteArray("device_id_list=seven\n")
                                                       << kRefused << false;
    }
    void valuesThatDoNotConvert()
    {
        QFETCH(QString, way);
        QFETCH(QByteArray, ini);
        QFETCH(QString, shown);
        QFETCH(bool, clickUpdate);
        // Later keys win in the INI reader, so the bad value replaces the good.
        SerialRig rig(way, ini);
        rig.f.installation.writeFile("fw.bin", test_support::patternImage(4000));
        rig.plugIn();
        if (clickUpdate) {
            QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), kReady, 5000);
            test_support::StdoutCapture out;
            rig.f.clickUpdate();
            QTRY_VERIFY_WITH_TIMEOUT(isFailedUpdate(rig.f.display()), 10000);
            out.take();
            QVERIFY2(isFailedUpdate(rig.f.display()), qPrintable(rig.f.display()));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), shown, 5000);
        }
    }
};

QTEST_MAIN(TestAppFaults)
#include "tst_app_faults.moc"
