/*
 * Tests UsbFirmwareUpdater, which does its work by running dfu-util: once to read the OTP area for
 * the model check, once to download the image. Most tests put a fake program in its place that can
 * be told how to end and how slowly to run, and afterwards lists the arguments of each run. Events
 * turns the back-end's signals into one list of strings, so order and content are compared
 * together. Connecting reports its status within the call, whereas an update goes on after its
 * slot has returned and needs the event loop to finish.
 */
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

#include "fake_dfu_util.h"
#include "otp_area.h"
#include "pending_timers.h"
#include "real_dfu_util.h"
#include "usb_firmware_updater.h"

using test_support::FakeDfuUtil;

namespace {

constexpr unsigned kProgrammingAddress = 0x08004000;
constexpr unsigned kOtpAddress = 0x1FFF7800;
// Must match the size of the OTP area given to the fake, and appears as the 512 in otpRun.
constexpr unsigned long kOtpSize = 512;

// The back-end's signals as one ordered record, taken in the thread of the
// record (queued when the back-end lives in another).
struct Events : QObject {
    // Each connection names this object as its context. With the back-end in a worker thread the
    // lambdas therefore still run in the thread of the record, and the list is touched by one
    // thread only.
    explicit Events(UsbFirmwareUpdater& u)
    {
        connect(&u, &FirmwareUpdaterBase::UpdateStarted, this, [this] { add("UpdateStarted"); });
        connect(&u, &FirmwareUpdaterBase::EraseStarted, this, [this] { add("EraseStarted"); });
        connect(&u, &FirmwareUpdaterBase::EraseFinished, this, [this] { add("EraseFinished"); });
        connect(&u, &FirmwareUpdaterBase::ProgressUpdate, this,
                [this](int percent) { add(QStringLiteral("Progress:%1").arg(percent)); });
        connect(&u, &FirmwareUpdaterBase::UpdateFinished, this,
                [this](bool ok) { add(ok ? "Finished:true" : "Finished:false"); });
        connect(&u, &FirmwareUpdaterBase::UpdateConnectionStatus, this,
                [this](ConnectionStatus s) { add(QStringLiteral("Status:%1").arg(int(s))); });
    }
    void add(const QString& event) { list << event; }
    QString last() const { return list.isEmpty() ? QString() : list.last(); }
    // Statuses appear as numbers: 0 is Connected, 1 Disconnected, 2 ConnectionError.
    QStringList list;
};

// The OTP read's file lies in a folder made for that read under the
// temporary folder; such a path reads "OTP file" here.
QStringList otpRun()
{
    // -U reads from the device into a file, here 512 bytes from the OTP address. Alternate setting
    // 2 is used for this, while the download uses 0.
    return {"-d", "0483:df11", "-a", "2", "-s", "0x1fff7800:512", "-U", "OTP file"};
}

QList<QStringList> runsOf(const FakeDfuUtil& fake)
{
    // The folder's name differs from run to run, so paths under the temporary folder are replaced
    // before arguments are compared.
    return fake.runsWithOtpFile(QStandardPaths::writableLocation(QStandardPaths::TempLocation));
}

}  // namespace

class TestUsbFirmwareUpdater : public QObject {
    Q_OBJECT

    QTemporaryDir tmp_;
    // Set in initTestCase; backEnd() hands it on, so no back-end may be made earlier.
    QString image_path_;

    std::unique_ptr<UsbFirmwareUpdater> backEnd(const QString& target_type = QStringLiteral("customer"),
                                                const QString& program = FakeDfuUtil::program())
    {
        return std::make_unique<UsbFirmwareUpdater>(image_path_, program, kProgrammingAddress, kOtpAddress,
                                                    kOtpSize, target_type);
    }

private slots:
    void initTestCase()
    {
        // Qt takes its temporary folder from TMPDIR on Unix. The folders for OTP reads thus land
        // inside tmp_ and go with it, and this must be set before the first back-end reads.
        qputenv("TMPDIR", QFile::encodeName(tmp_.path()));
        // The blank in the name shows that the path reaches dfu-util as one argument and is not
        // split.
        image_path_ = tmp_.filePath(QStringLiteral("firmware image.bin"));
        QFile file(image_path_);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4000, 'x'));
    }
    // Runs before each test and each data row. Timers an earlier one left pending would otherwise
    // fire while this one is running.
    void init() { test_support::dropPendingSingleShots(); }

    // The model check reads the OTP area through dfu-util, unless the
    // installation is a service one or no check is asked for.
    void connectOutcomes_data()
    {
        QTest::addColumn<QString>("targetType");
        QTest::addColumn<QByteArray>("end");
        QTest::addColumn<QList<uint8_t>>("ids");
        QTest::addColumn<bool>("verify");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("readsOtp");
        const QByteArray ok("ok"), none("nodevice");
        QTest::newRow("model id listed") << "customer" << ok << QList<uint8_t>{3, 5} << true << int(Connected) << true;
        QTest::newRow("model id not listed") << "customer" << ok << QList<uint8_t>{3} << true << int(ConnectionError) << true;
        // An empty list accepts no device; it does not stand for "any model".
        QTest::newRow("empty id list") << "customer" << ok << QList<uint8_t>{} << true << int(ConnectionError) << true;
        QTest::newRow("no OTP file") << "customer" << none << QList<uint8_t>{5} << true << int(ConnectionError) << true;
        // The fake would find no device and the list is empty, so a check that was made could only
        // fail. Connected thus means it was skipped, and readsOtp confirms that dfu-util never
        // ran.
        QTest::newRow("service") << "service" << none << QList<uint8_t>{} << true << int(Connected) << false;
        QTest::newRow("Service is not service") << "Service" << ok << QList<uint8_t>{3} << true << int(ConnectionError) << true;
        QTest::newRow("no check asked for") << "customer" << none << QList<uint8_t>{} << false << int(Connected) << false;
    }
    void connectOutcomes()
    {
        QFETCH(QString, targetType);
        QFETCH(QByteArray, end);
        QFETCH(QList<uint8_t>, ids);
        QFETCH(bool, verify);
        QFETCH(int, status);
        QFETCH(bool, readsOtp);
        FakeDfuUtil fake;
        fake.set("END", end);
        // The device's model id is 5 in each row; the rows differ in whether the list holds it.
        fake.setOtpArea(test_support::otpAreaWithModelId(5, 512));
        auto u = backEnd(targetType);
        Events events(*u);
        u->onConnectToDevice(QString(), ids, verify);
        // Checked without waiting: back-end and record share a thread here, so the signal is
        // delivered before the slot returns.
        QCOMPARE(events.list, QStringList{QStringLiteral("Status:%1").arg(status)});
        QCOMPARE(runsOf(fake), readsOtp ? QList<QStringList>{otpRun()} : QList<QStringList>{});
    }

    void disconnectOnlyReports()
    {
        FakeDfuUtil fake;
        auto u = backEnd();
        Events events(*u);
        u->onDisconnectDevice();
        QCOMPARE(events.list, QStringList{"Status:1"});
        QVERIFY(fake.runs().isEmpty());
    }

    // The slot itself reports only the start; the driver's EraseStarted
    // follows within the same call, the rest when dfu-util ends.
    void startUpdate()
    {
        FakeDfuUtil fake;
        auto u = backEnd();
        Events events(*u);
        u->onStartUpdate();
        QCOMPARE(events.list, (QStringList{"UpdateStarted", "EraseStarted"}));
        QTRY_VERIFY_WITH_TIMEOUT(events.list.size() == 3, 3000);
        QCOMPARE(events.last(), QStringLiteral("Finished:true"));
        // The arguments are compared to the letter, including the capital X of the address. -D
        // downloads the file, and "leave" makes the device quit DFU mode afterwards.
        QCOMPARE(fake.runs(), (QList<QStringList>{{"-d", "0483:df11", "-a", "0", "-s", "0X08004000:fast:leave",
                                                    "-D", image_path_}}));
    }

    // upload() does not wait for dfu-util, whether it starts or not, and
    // progress reaches the window as signals only.
    void uploadLeavesProgressToSignals_data()
    {
        QTest::addColumn<bool>("startable");
        QTest::newRow("dfu-util runs") << true;
        QTest::newRow("dfu-util cannot start") << false;
    }
    void uploadLeavesProgressToSignals()
    {
        QFETCH(bool, startable);
        FakeDfuUtil fake;
        // Ten steps of 150 ms make a run of about 1.5 seconds, long enough for progress to be
        // reported before the end.
        fake.set("STEPS", "10");
        fake.set("STEP_MS", "150");
        auto u = backEnd("customer", startable ? FakeDfuUtil::program() : tmp_.filePath("no-dfu-util"));
        Events events(*u);
        int progress_calls = 0;
        // True even when the program cannot start. The failure comes later, as
        // UpdateFinished(false).
        QVERIFY(u->upload(image_path_, [&](int) { ++progress_calls; }));
        QTRY_VERIFY_WITH_TIMEOUT(events.last() == "Progress:100", 5000);
        const QString finished = startable ? "Finished:true" : "Finished:false";
        // The end is reported just before the closing 100 %, on success and on failure alike, so
        // 100 % alone does not mean that the update worked.
        QCOMPARE(events.list.at(events.list.size() - 2), finished);
        // One progress event is the closing 100 %, so a second proves that there were reports
        // during the run. A program that did not start has none to give.
        if (startable)
            QVERIFY2(events.list.filter("Progress:").size() >= 2, qPrintable(events.list.join(' ')));
        QCOMPARE(progress_calls, 0);
    }

    // Debian's dfu-util, with no device attached: refused, and the download
    // ends in failure, not in "DONE", though dfu-util exits normally.
    void realDfuUtilWithoutDevice()
    {
        const QString dfu_util = QStringLiteral("/usr/bin/dfu-util");
        if (!QFile::exists(dfu_util))
            QSKIP("dfu-util is not installed");
        // An attached device would really be programmed by this test, so it is skipped then.
        if (const QStringList attached = test_support::listedDfuDevices(dfu_util); !attached.isEmpty())
            QSKIP(qPrintable("a DFU device is attached: " + attached.first()));
        auto u = backEnd("customer", dfu_util);
        Events events(*u);
        u->onConnectToDevice(QString(), {5}, true);
        QCOMPARE(events.list, QStringList{"Status:2"});
        u->onStartUpdate();
        // The last poll after dfu-util's end reports 100 %.
        QTRY_VERIFY_WITH_TIMEOUT(events.last() == "Progress:100", 10000);
        // There is no EraseFinished, since without a device no erase ever came to its end.
        QCOMPARE(events.list,
                 (QStringList{"Status:2", "UpdateStarted", "EraseStarted", "Finished:false", "Progress:100"}));
    }

    void metaObject()
    {
        const QMetaObject& meta = UsbFirmwareUpdater::staticMetaObject;
        QStringList methods;
        // methodOffset skips what is inherited, so only methods the class declares itself are
        // listed. The three slots must be all of them; the signals belong to the base. Signatures
        // are in normalised form, with const references such as "const bool&" reduced to "bool".
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
            methods << meta.method(i).methodSignature();
        QCOMPARE(methods, (QStringList{"onStartUpdate()", "onConnectToDevice(QString,QList<uint8_t>,bool)",
                                       "onDisconnectDevice()"}));
    }

    // As the window runs it: in a worker thread, driven by queued calls.
    void updateInWorkerThread()
    {
        FakeDfuUtil fake;
        fake.setOtpArea(test_support::otpAreaWithModelId(5, 512));
        fake.set("STEPS", "10");
        fake.set("STEP_MS", "150");
        auto u = backEnd();
        Events events(*u);
        QThread worker;
        // From here on the back-end may only be reached through its event loop. The calls below
        // are queued, so they run in the worker and in the order given: the connect is over before
        // the update starts.
        u->moveToThread(&worker);
        worker.start();
        UsbFirmwareUpdater* backend = u.get();
        QMetaObject::invokeMethod(
            backend, [backend] { backend->onConnectToDevice(QString(), {5}, true); }, Qt::QueuedConnection);
        QMetaObject::invokeMethod(backend, &FirmwareUpdaterBase::onStartUpdate, Qt::QueuedConnection);
        // Waiting spins this thread's event loop, which is also what delivers the queued signals
        // to events.
        QTRY_VERIFY_WITH_TIMEOUT(events.last() == "Progress:100" && events.list.size() >= 5, 8000);
        worker.quit();
        // The thread has to be finished before worker and the back-end are destroyed at the end of
        // the function.
        QVERIFY(worker.wait(5000));

        const QStringList& l = events.list;
        QCOMPARE(l.mid(0, 3), (QStringList{"Status:0", "UpdateStarted", "EraseStarted"}));
        QCOMPARE(l.at(3), QStringLiteral("EraseFinished"));
        QCOMPARE(l.mid(l.size() - 2), (QStringList{"Finished:true", "Progress:100"}));
        // Four events at the front and two at the end are checked above; this covers those
        // between. With 8 events it looks at indices 4 and 5, with 6 at none.
        for (const QString& event : l.mid(4, l.size() - 6))
            QVERIFY2(event.startsWith("Progress:"), qPrintable(l.join(' ')));
        const QList<QStringList> runs = runsOf(fake);
        QCOMPARE(runs.size(), 2);
        QCOMPARE(runs.at(0), otpRun());
        // Index 5 is the value after -s. That the download is the second run shows the OTP read
        // came first.
        QCOMPARE(runs.at(1).at(5), QStringLiteral("0X08004000:fast:leave"));
    }
};

QTEST_GUILESS_MAIN(TestUsbFirmwareUpdater)
#include "tst_usb_firmware_updater.moc"
