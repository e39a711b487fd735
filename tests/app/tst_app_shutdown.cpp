// Closing the window while an update runs. The program runs as a child
// process over a device simulated here. A serial update (on a paced line, so
// that the write takes a while) runs to its end before the program exits with
// status 0; a USB download is dfu-util's, which ends with the program.
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "fake_dfu_util.h"

#include "installation.h"
#include "simulated_devices.h"
#include "support_paths.h"

using test_support::McubootDevice;
using test_support::SmpDeviceSimulator;
using test_support::Stm32BootloaderConfig;
using test_support::Stm32UartDevice;

namespace {


}  // namespace

class TestAppShutdown : public QObject {
    Q_OBJECT

private slots:
    void closingDuringAnUpdate_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("uart") << "uart";
        QTest::newRow("mcuboot") << "mcuboot";
    }
    // The child starts the update by itself: the test sends it nothing but "close". The close has
    // to fall between the first writes and the end of the update, and the device's own records
    // show on which side of that the program exited.
    void closingDuringAnUpdate()
    {
        QFETCH(QString, way);
        const bool uart = way == "uart";
        test_support::Installation installation;
        installation.writeConfig(uart ? test_support::uartConfig() : test_support::mcubootConfig());
        // The size and the paced lines make the window for closing. At ten bits to the byte, 49152
        // bytes need about 2.1 s at 230400 baud and 1.1 s at 460800.
        const QByteArray image = test_support::patternImage(48 * 1024);
        installation.writeFile("fw.bin", image);

        Stm32BootloaderConfig paced;
        paced.line_baud = 460800;
        // One of the two pointers is filled and the other stays null, so each use below must first
        // choose by `uart`.
        std::unique_ptr<Stm32UartDevice> uart_device;
        std::unique_ptr<McubootDevice> mcuboot_device;
        QString port;
        if (uart) {
            uart_device = std::make_unique<Stm32UartDevice>(7, paced);
            port = uart_device->portName();
        } else {
            mcuboot_device = std::make_unique<McubootDevice>(7);
            mcuboot_device->sim.setPacedBaud(230400);
            port = mcuboot_device->portName();
        }
        const auto written = [&] {
            return uart ? qsizetype(uart_device->sim.writes().size())
                        : mcuboot_device->sim.requests(SmpDeviceSimulator::Command::ImageUpload).size();
        };
        // The last step of each way marks its end: the Go address for the bootloader, the reset
        // for MCUboot.
        const auto finished = [&] {
            return uart ? uart_device->sim.goAddress().has_value() : mcuboot_device->sim.resetCount() > 0;
        };

        QProcess program;
        program.start(test_support::supportProgram("updater_on_ports"),
                      {installation.path(), port + "=10c4:ea60"});
        QVERIFY(program.waitForStarted(5000));
        // Five writes show that the update is under way, and the next check that it is not over.
        // Without both, the close could come too early or too late and the test would pass without
        // testing anything.
        QTRY_VERIFY_WITH_TIMEOUT(written() >= 5, 10000);
        QVERIFY(!finished());
        program.write("close\n");
        QVERIFY(program.waitForFinished(20000));
        const QByteArray output = program.readAllStandardOutput();
        QVERIFY2(output.contains("closed"), output.constData());
        // The exit status is checked before the code, because QProcess gives a meaningful exit
        // code only after a normal exit.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);

        // The update ran to its end before the program did.
        QVERIFY(finished());
        if (uart) {
            // The last 8 bytes are left out because the UART way writes the MCU id into the
            // image's last word. Of 49152 bytes, 49144 are compared.
            QCOMPARE(uart_device->sim.memory(0x08000000, image.size() - 8), image.left(image.size() - 8));
        } else {
            QCOMPARE(mcuboot_device->sim.receivedImage(), image);
        }
    }

    void closingDuringAUsbDownload()
    {
        QTemporaryDir tmp;  // for the OTP read's temporary file
        // Set before the program starts, since a child process takes its environment at that
        // moment.
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        test_support::Installation installation;
        installation.writeConfig(test_support::usbConfig());
        installation.writeFile("fw.bin", test_support::patternImage(8 * 1024));
        test_support::FakeDfuUtil dfu;
        dfu.set("DEVICES", "0483:df11");
        dfu.setOtpArea(test_support::otpAreaWithModelId(7));
        dfu.set("DOWNLOAD_END", "hang");
        dfu.set("FLASH", QFile::encodeName(dfu.dir() + "/flash.bin"));

        QProcess program;
        program.start(test_support::supportProgram("updater_on_ports"),
                      {installation.path(), "--dfu-util=" + test_support::FakeDfuUtil::program()});
        QVERIFY(program.waitForStarted(5000));
        // The runs before the download have no "-D" among their arguments. The check for an empty
        // list comes first because last() needs at least one element.
        const auto downloading = [&] {
            const QList<QStringList> runs = dfu.runs();
            return !runs.isEmpty() && runs.last().contains("-D");
        };
        QTRY_VERIFY_WITH_TIMEOUT(downloading(), 10000);
        // Asked once, so that the two process checks below are either both made or both left out.
        // The first finds a running download, without which the count of 0 after the close would
        // prove nothing.
        const bool listed = test_support::FakeDfuUtil::processesListed();
        if (listed)
            QVERIFY(test_support::FakeDfuUtil::runningWith(installation.path() + "/fw.bin") > 0);
        QElapsedTimer closing;
        closing.start();
        program.write("close\n");
        QVERIFY(program.waitForFinished(5000));
        // waitForFinished allows 5 s so that a slow exit is reported here with its measured time
        // instead of as a bare failure.
        QVERIFY2(closing.elapsed() < 3000, qPrintable(QString::number(closing.elapsed())));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        if (listed)
            QCOMPARE(test_support::FakeDfuUtil::runningWith(installation.path() + "/fw.bin"), 0);
        // No flash file may exist, which shows that the download was cut off and did not complete
        // in the meantime.
        QVERIFY(!QFile::exists(dfu.dir() + "/flash.bin"));
        qunsetenv("TMPDIR");
    }

};

QTEST_GUILESS_MAIN(TestAppShutdown)
#include "tst_app_shutdown.moc"
