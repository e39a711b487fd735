// Faults during an update through the whole program, seen in its window:
// each one ends in the fixed error text (and a diagnostic where the way gives
// one), and the window goes on to accept and update the next device.
#include <QFile>
#include <QTest>

#include "serial_app_rig.h"
#include "stdout_capture.h"

using namespace test_support;

namespace {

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
        SerialAppRig rig(way);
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
        QTest::addColumn<qint64>("size");  // -1: no file; otherwise an unwritten (sparse) file of this size
        QTest::addColumn<QString>("diagnostic");
        QTest::newRow("uart, missing") << "uart" << qint64(-1) << "not found/could not be opened";
        QTest::newRow("uart, empty") << "uart" << qint64(0) << "is too short to be a firmware image";
        QTest::newRow("uart, 1 TiB") << "uart" << (qint64(1) << 40) << "is larger than the largest flash";
        QTest::newRow("mcuboot, missing") << "mcuboot" << qint64(-1) << "McubootSerialUpdater: cannot open";
        QTest::newRow("mcuboot, empty") << "mcuboot" << qint64(0) << "McubootSerialUpdater: image file is empty";
    }
    void unusableImage()
    {
        QFETCH(QString, way);
        QFETCH(qint64, size);
        QFETCH(QString, diagnostic);
        SerialAppRig rig(way);
        if (size >= 0) {
            rig.f.installation.writeFile("fw.bin", {});
            if (!QFile::resize(rig.f.installation.dir().filePath("fw.bin"), size))
                QSKIP("the temporary folder's file system holds no such sparse file");
        }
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
};

QTEST_MAIN(TestAppFaults)
#include "tst_app_faults.moc"
