// The whole program over the USB way, driven through its window, with the
// stand-in dfu-util as the program beside the executable and a device in
// DFU mode behind it.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QRegularExpression>

#include "fake_dfu_util.h"
#include "otp_area.h"
#include "simulated_devices.h"
#include "window_fixture.h"

using test_support::FakeDfuUtil;
using test_support::WindowFixture;

namespace {

// The program over a DFU device of the given model.
struct UsbRig {
    explicit UsbRig(std::uint8_t model_id, const QByteArray& image)
    {
        dfu.set("DEVICES", "0483:df11");
        dfu.setOtpArea(test_support::otpAreaWithModelId(model_id));
        dfu.set("FLASH", QFile::encodeName(dfu.dir() + "/flash.bin"));
        app.ini = test_support::usbConfig();
        app.dfu_util_path = FakeDfuUtil::program();
        f = std::make_unique<WindowFixture>(app);
        if (!image.isNull())
            f->installation.writeFile("fw.bin", image);
    }
    QByteArray flash() const
    {
        QFile file(dfu.dir() + "/flash.bin");
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    FakeDfuUtil dfu;
    WindowFixture::Application app;
    std::unique_ptr<WindowFixture> f;
};

}  // namespace

class TestAppUsb : public QObject {
    Q_OBJECT

    QTemporaryDir tmp_;

private slots:
    // The OTP read's temporary file must not meet another test's.
    void initTestCase() { qputenv("TMPDIR", QFile::encodeName(tmp_.path())); }

    void updateFromTheWindow()
    {
        const QByteArray image = test_support::patternImage(30 * 1024);
        UsbRig rig(7, image);
        rig.dfu.set("ERASE_MS", "200");
        rig.dfu.set("STEP_MS", "150");
        WindowFixture& f = *rig.f;
        QTRY_COMPARE_WITH_TIMEOUT(f.display(), QString("UPDATE on black 0 \"\""), 5000);

        const QStringList seen = f.clickUpdateAndWatch("DONE off black 100 \"%p%\"", 10000);
        QCOMPARE(seen.last(), QString("DONE off black 100 \"%p%\""));
        QVERIFY2(seen.contains("UPDATING off black 0 \"Erasing\""), qPrintable(seen.join(" | ")));
        QVERIFY2(!seen.filter(QRegularExpression("^UPDATING off black [1-9]\\d? \"%p%\"$")).isEmpty(),
                 qPrintable(seen.join(" | ")));

        QCOMPARE(rig.flash(), image);
        const QList<QStringList> runs = rig.dfu.runs();
        QVERIFY(!runs.isEmpty());
        QCOMPARE(runs.last(), (QStringList{"-d", "0483:df11", "-a", "0", "-s", "0X08000000:fast:leave", "-D",
                                           f.installation.dir().filePath("fw.bin")}));

        // Over USB detection ends with the offer: the window does not see the
        // device go and keeps "DONE" for the rest of the run.
        rig.dfu.set("DEVICES", "");
        QTest::qWait(300);
        QCOMPARE(f.display(), QString("DONE off black 100 \"%p%\""));
    }

    // A small image is written before dfu-util prints its first progress
    // line; the bar then never leaves "Erasing" on the way, but ends on its
    // percentage as after a longer download.
    void doneBeforeTheFirstProgressLine()
    {
        const QByteArray image = test_support::patternImage(2048);
        UsbRig rig(7, image);
        rig.dfu.set("STEPS", "0");
        WindowFixture& f = *rig.f;
        QTRY_COMPARE_WITH_TIMEOUT(f.display(), QString("UPDATE on black 0 \"\""), 5000);

        const QStringList seen = f.clickUpdateAndWatch("DONE off black 100 \"%p%\"", 10000);
        QCOMPARE(seen.last(), QString("DONE off black 100 \"%p%\""));
        // No percentage short of the end was shown: there was no progress line.
        QVERIFY2(seen.filter(QRegularExpression("^UPDATING off black \\d\\d? \"%p%\"$")).isEmpty(),
                 qPrintable(seen.join(" | ")));
        QCOMPARE(rig.flash(), image);
    }

    void refusedModel()
    {
        UsbRig rig(9, test_support::patternImage(1024));
        QTRY_COMPARE_WITH_TIMEOUT(rig.f->display(), QString("UPDATE off grey 0 \"<error>\""), 5000);
    }

    void failedDownload_data()
    {
        QTest::addColumn<QByteArray>("end");
        QTest::addColumn<QByteArray>("image");  // null: no file at all
        QTest::addColumn<QString>("diagnostic");
        const QByteArray image = test_support::patternImage(8 * 1024);
        QTest::newRow("dfu-util crashes") << QByteArray("crash") << image << "dfu-util crashed";
        QTest::newRow("dfu-util fails") << QByteArray("error") << image << "download failed, exit code 74";
        QTest::newRow("image missing") << QByteArray("ok") << QByteArray() << "download failed, exit code 66";
        // dfu-util would report an empty download as done; it is not run.
        QTest::newRow("image empty") << QByteArray("ok") << QByteArray("") << "image file is empty";
    }
    void failedDownload()
    {
        QFETCH(QByteArray, end);
        QFETCH(QByteArray, image);
        QFETCH(QString, diagnostic);
        UsbRig rig(7, image);
        rig.dfu.set("DOWNLOAD_END", end);
        WindowFixture& f = *rig.f;
        QTRY_COMPARE_WITH_TIMEOUT(f.display(), QString("UPDATE on black 0 \"\""), 5000);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(diagnostic)));
        f.clickUpdate();
        QTRY_VERIFY2_WITH_TIMEOUT(f.display().startsWith("UPDATING off grey ") && f.display().endsWith("\"<error>\""),
                                  qPrintable(f.display()), 10000);
        QCOMPARE(rig.flash(), QByteArray());
        const bool downloaded = rig.dfu.runs().last().contains("-D");
        QCOMPARE(downloaded, !image.isEmpty() || image.isNull());
    }
};

QTEST_MAIN(TestAppUsb)
#include "tst_app_usb.moc"
