// Faults before a device is accepted, through the whole program: devices that
// do not answer, ports that do not open and installations whose config.ini is
// missing or does not convert. Each comes to a clear state in the window,
// which keeps working.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "serial_app_rig.h"
#include "stdout_capture.h"
#include "uart_firmware_updater.h"

using namespace test_support;

namespace {

void addWays()
{
    QTest::addColumn<QString>("way");
}

}  // namespace

class TestAppAcceptanceFaults : public QObject {
    Q_OBJECT

private slots:
    // A device that gives no sensible answer is never accepted: the window
    // keeps waiting while detection offers it again and again, and takes it
    // once it answers.
    void deviceThatDoesNotTalkBack_data()
    {
        addWays();
        QTest::addColumn<QString>("fault");
        for (const char* way : {"uart", "mcuboot"}) {
            for (const char* fault : {"silent", "babbling"})
                QTest::addRow("%s, %s", way, fault) << QString(way) << QString(fault);
        }
    }
    void deviceThatDoesNotTalkBack()
    {
        QFETCH(QString, way);
        QFETCH(QString, fault);
        SerialAppRig rig(way);
        rig.f.installation.writeFile("fw.bin", test_support::patternImage(4000));
        QSignalSpy offers(rig.f.window.get(), &MainWindow::ConnectToDevice);
        rig.plugIn();
        const bool silent = fault == "silent";
        if (rig.uart) {
            rig.uartDevice().sim.addFault({.kind = silent ? Stm32Fault::Kind::Silence : Stm32Fault::Kind::Babble,
                                           .command = Stm32Fault::kSync,
                                           .count = -1});
        } else if (silent) {
            rig.mcubootSim().addFault({SmpDeviceSimulator::Command::ImageState, SmpDeviceSimulator::NoReply, 0, -1});
        } else {
            rig.mcubootSim().setBabbling(true);
        }
        test_support::StdoutCapture out;
        // A silent chip takes longer to give up than detection waits to offer it again.
        QTRY_VERIFY_WITH_TIMEOUT(offers.count() >= 2 && (!rig.uart || out.peek().contains("stm32_uart_updater.cpp:")),
                                 10000);
        QCOMPARE(rig.f.display(), kWaiting);

        if (rig.uart) {
            rig.uartDevice().sim.clearFaults();
        } else {
            rig.mcubootSim().clearFaults();
            rig.mcubootSim().setBabbling(false);
        }
        QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), kReady, 10000);
    }

    // A listed port that cannot be opened (the device went between the
    // listing and the open, or another program holds it) is never accepted
    // and the program stays up; once the port opens, the device is taken.
    void portThatDoesNotOpen_data()
    {
        addWays();
        QTest::newRow("uart") << "uart";
        QTest::newRow("mcuboot") << "mcuboot";
    }
    void portThatDoesNotOpen()
    {
        QFETCH(QString, way);
        SerialAppRig rig(way);
        QTemporaryDir dir;
        QSignalSpy offers(rig.f.window.get(), &MainWindow::ConnectToDevice);
        rig.port = dir.filePath("ttyQuorvel");
        rig.app.ports.plug(rig.port, 0x10c4, 0xea60);
        QTRY_VERIFY_WITH_TIMEOUT(offers.count() >= 2, 10000);
        QCOMPARE(rig.f.display(), kWaiting);

        QVERIFY(QFile::link(rig.addDevice(), rig.port));
        QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), kReady, 10000);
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
        // No line works at 0 baud: the device is offered again and again and
        // never accepted, without a message.
        QTest::newRow("mcuboot, mcuboot_baud=fast") << "mcuboot" << QByteArray("mcuboot_baud=fast\n") << kWaiting
                                                    << false;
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
        SerialAppRig rig(way, ini);
        rig.f.installation.writeFile("fw.bin", test_support::patternImage(4000));
        QSignalSpy offers(rig.f.window.get(), &MainWindow::ConnectToDevice);
        rig.plugIn();
        if (shown == kWaiting) {
            QTRY_VERIFY_WITH_TIMEOUT(offers.count() >= 2, 5000);
            QCOMPARE(rig.f.display(), kWaiting);
        } else if (clickUpdate) {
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

QTEST_MAIN(TestAppAcceptanceFaults)
#include "tst_app_acceptance_faults.moc"
