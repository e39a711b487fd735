// The built program itself, started from a copy of its bundle: it must find
// config.ini in the bundle's resource folder and the dfu-util beside its
// executable, which no fixture that hands it both can show.
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "fake_dfu_util.h"
#include "otp_area.h"
#include "simulated_devices.h"
#include "support_paths.h"

using test_support::FakeDfuUtil;

class TestAppExecutable : public QObject {
    Q_OBJECT

private slots:
    void findsItsResourcesAndDfuUtil()
    {
        QTemporaryDir tmp;
        const QString bundle = tmp.filePath("QuorvelUpdater.app");
        QProcess copy;
        // Links stay links: the built bundle's dfu-util points at the system's.
        copy.start("cp", {"-a", test_support::bundleDir(), bundle});
        QVERIFY(copy.waitForFinished(30000));
        QCOMPARE(copy.exitCode(), 0);

        // Removing the link leaves the system's dfu-util as it is; writing
        // through the link would replace it.
        const QString dfu_util = bundle + "/Contents/MacOS/dfu-util";
        const QFileInfo placed(dfu_util);
        const QString linked = placed.isSymLink() ? placed.symLinkTarget() : QString();
        const qint64 linked_size = QFileInfo(linked).size();
        const QDateTime linked_modified = QFileInfo(linked).lastModified();
        if (placed.isSymLink() || placed.exists())
            QVERIFY(QFile::remove(dfu_util));
        QVERIFY(!QFileInfo(dfu_util).isSymLink() && !QFileInfo::exists(dfu_util));
        QVERIFY(QFile::copy(FakeDfuUtil::program(), dfu_util));
        QVERIFY(QFileInfo(dfu_util).isExecutable());
        if (!linked.isEmpty()) {
            QCOMPARE(QFileInfo(linked).size(), linked_size);
            QCOMPARE(QFileInfo(linked).lastModified(), linked_modified);
        }

        QFile ini(bundle + "/Contents/Resources/config.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write(test_support::usbConfig());
        ini.close();

        FakeDfuUtil dfu;
        dfu.set("DEVICES", "0483:df11");
        dfu.setOtpArea(test_support::otpAreaWithModelId(7));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        // The OTP read's temporary file must not meet another test's.
        environment.insert("TMPDIR", tmp.path());

        QProcess program;
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(bundle + "/Contents/MacOS/" + QFileInfo(test_support::appExecutable()).fileName());
        QVERIFY(program.waitForStarted(10000));

        // The listing found the device of the configured product, and the
        // OTP read asked for config.ini's area, into the temporary folder.
        const QList<QStringList> expected{{"-l", "-a0"},
                                          {"-d", "0483:df11", "-a", "2", "-s", "0x1fff7000:1024", "-U", "OTP file"}};
        const auto runs = [&] { return dfu.runsWithOtpFile(tmp.path()); };
        QTRY_COMPARE_WITH_TIMEOUT(runs(), expected, 20000);
        QCOMPARE(program.state(), QProcess::Running);

        program.terminate();
        if (!program.waitForFinished(10000)) {
            program.kill();
            QVERIFY(program.waitForFinished(10000));
        }
        // No stand-in outlives the test: the OTP read names the temporary
        // folder, as did the program.
        if (FakeDfuUtil::processesListed())
            QTRY_COMPARE_WITH_TIMEOUT(FakeDfuUtil::runningWith(tmp.path()), 0, 10000);
        QCOMPARE(runs(), expected);
    }
};

QTEST_GUILESS_MAIN(TestAppExecutable)
#include "tst_app_executable.moc"
