#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>
#include <thread>

#include "fake_dfu_util.h"
#include "otp_area.h"
#include "pending_timers.h"
#include "stm32_dfu_util_updater.h"

using stm32_updater::Stm32DfuUtilUpdater;
using test_support::FakeDfuUtil;

namespace {

// The driver's signals as one ordered record.
struct Events {
    // The lambdas capture this, so the record must stay where it was built. They have no context
    // object and run directly at each emit, which keeps the list in the order of emission.
    explicit Events(Stm32DfuUtilUpdater& driver)
    {
        QObject::connect(&driver, &Stm32DfuUtilUpdater::EraseStarted, [this] { list << "EraseStarted"; });
        QObject::connect(&driver, &Stm32DfuUtilUpdater::EraseFinished, [this] { list << "EraseFinished"; });
        QObject::connect(&driver, &Stm32DfuUtilUpdater::ProgressUpdate,
                         [this](int percent) { list << QStringLiteral("Progress:%1").arg(percent); });
        QObject::connect(&driver, &Stm32DfuUtilUpdater::UpdateFinished,
                         [this](bool ok) { list << (ok ? "Finished:true" : "Finished:false"); });
    }
    bool finished() const { return list.contains("Finished:true") || list.contains("Finished:false"); }
    QStringList list;
};

std::unique_ptr<Stm32DfuUtilUpdater> makeDriver(const QString& program = FakeDfuUtil::program())
{
    return std::make_unique<Stm32DfuUtilUpdater>(nullptr, QStringLiteral("0483:df11"), program);
}

// One download under the stand-in's controls, given as "STEPS=20".
struct Download {
    explicit Download(const QByteArrayList& controls = {}, const QString& program = FakeDfuUtil::program())
        : driver(makeDriver(program)), events(*driver)
    {
        // Splits at the first equals sign: "STEPS=20" gives the name "STEPS" and the value "20".
        // The settings are in place before start is called.
        for (const QByteArray& control : controls)
            fake.set(control.left(control.indexOf('=')).constData(), control.mid(control.indexOf('=') + 1));
    }
    bool start(const QString& path, unsigned address = 0x08000000)
    {
        return driver->Update(path.toStdString(), address);
    }
    FakeDfuUtil fake;
    std::unique_ptr<Stm32DfuUtilUpdater> driver;
    Events events;
};

QList<test_support::PendingTimer> pendingPolls()
{
    QList<test_support::PendingTimer> polls;
    for (const auto& timer : test_support::pendingSingleShots()) {
        // A poll is told from other single-shot timers by its interval alone. If the driver's poll
        // interval changes, this number has to follow, or the tests will find no polls.
        if (timer.interval_ms == 1000)
            polls << timer;
    }
    return polls;
}

// Runs the poll that is due next instead of waiting for it.
void pollNow()
{
    const auto polls = pendingPolls();
    // A failed check returns from this helper only: the timer is not fired and the calling test
    // carries on, already marked as failed.
    QCOMPARE(polls.size(), 1);
    test_support::fireNow(polls.first());
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// 4000 bytes: every twentieth of it is a whole percentage.
QByteArray image(int size = 4000)
{
    QByteArray bytes(size, '\0');
    // The values run 0, 7, 14 and so on, cut to one byte. As 7 and 256 share no factor, the
    // pattern repeats only after 256 bytes. A twentieth of the default size is 200 bytes, or 5
    // percent.
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7);
    return bytes;
}

}  // namespace

// Qt Test runs the private slots in order of declaration, calls a slot ending in _data to fill the
// table for the test of the same name, and calls init before each row.
class TestDfuUtilUpdater : public QObject {
    Q_OBJECT

    QTemporaryDir tmp_;
    // Written once in initTestCase and only read afterwards; a test that needs a file name of its
    // own makes another file.
    QString image_path_;

private slots:
    void initTestCase()
    {
        // The OTP read's folder goes to the temporary folder: keep it to this test.
        qputenv("TMPDIR", QFile::encodeName(tmp_.path()));
        image_path_ = tmp_.filePath(QStringLiteral("image.bin"));
        writeFile(image_path_, image());
    }

    // Timers left over from the test before would otherwise be counted by pendingPolls, and
    // pollNow insists on exactly one.
    void init() { test_support::dropPendingSingleShots(); }

    void downloadArguments_data()
    {
        QTest::addColumn<uint>("address");
        QTest::addColumn<QString>("addressText");
        QTest::addColumn<QString>("fileName");
        QTest::newRow("flash start") << 0x08000000u << "0X08000000:fast:leave" << "image.bin";
        // The address is padded to eight digits, with prefix and digits in upper case; the OTP
        // read below expects lower case for both.
        QTest::newRow("short address, upper-case digits") << 0xABCu << "0X00000ABC:fast:leave" << "image.bin";
        QTest::newRow("highest address") << 0xFFFFFFFFu << "0XFFFFFFFF:fast:leave" << "image.bin";
        QTest::newRow("blanks and umlauts in the path") << 0x08004000u << "0X08004000:fast:leave" << "Prüf bild 2.bin";
    }
    void downloadArguments()
    {
        QFETCH(uint, address);
        QFETCH(QString, addressText);
        QFETCH(QString, fileName);
        const QString path = tmp_.filePath(fileName);
        // QFile::copy does not overwrite. In the rows named image.bin source and target are the
        // same file, so the copy fails and the existing file serves; only the last row gets a new
        // one.
        QFile::copy(image_path_, path);
        Download download;
        QVERIFY(download.start(path, address));
        QTRY_VERIFY_WITH_TIMEOUT(download.events.finished(), 5000);
        // The path has to arrive as a single argument, blanks and umlauts included, with no
        // quoting added.
        QCOMPARE(download.fake.runs(), (QList<QStringList>{
                     {"-d", "0483:df11", "-a", "0", "-s", addressText, "-D", path}}));
        QCOMPARE(download.events.list.last(), QStringLiteral("Finished:true"));
    }

    void otpArguments_data()
    {
        QTest::addColumn<uint>("address");
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<QString>("rangeText");
        QTest::newRow("short address") << 0xABCu << 512ull << "0x00000abc:512";
        QTest::newRow("otp of the device") << 0x1FFF7800u << 528ull << "0x1fff7800:528";
        // A size of zero still starts dfu-util once and is passed on as it is. The size is written
        // in decimal, the address in hexadecimal.
        QTest::newRow("zero size") << 0xFFFFFFFFu << 0ull << "0xffffffff:0";
    }
    void otpArguments()
    {
        QFETCH(uint, address);
        QFETCH(qulonglong, size);
        QFETCH(QString, rangeText);
        FakeDfuUtil fake;
        makeDriver()->GetOtp(address, size);
        QCOMPARE(fake.runs().size(), 1);
        const QStringList run = fake.runs().first();
        // Compares the first seven arguments only. The eighth, at index 7, is the output file,
        // whose folder differs from read to read, so just its file name is checked.
        QCOMPARE(run.mid(0, 7), (QStringList{"-d", "0483:df11", "-a", "2", "-s", rangeText, "-U"}));
        QCOMPARE(QFileInfo(run.value(7)).fileName(), QStringLiteral("quorvel_otp.bin"));
    }

    // Erase ~0.3 s, then the bar moves for ~2 s: the polls at 1 s and 2 s
    // meet it, the one after the end reports 100.
    void wholeDownload()
    {
        Download download({"ERASE_MS=300", "STEPS=20", "STEP_MS=100"});
        const Events& events = download.events;
        download.start(image_path_);
        // No event loop has run since start, so EraseStarted must come from within Update itself,
        // which also arms the first poll.
        QCOMPARE(events.list, QStringList{"EraseStarted"});
        QCOMPARE(pendingPolls().size(), 1);
        // Both conditions are needed: a poll may report 100 while dfu-util is still running, and
        // the end of the run comes before the poll that closes the chain.
        QTRY_VERIFY_WITH_TIMEOUT(events.list.size() >= 2 && events.list.last() == "Progress:100" && events.finished(), 8000);

        const QStringList& l = events.list;
        QCOMPARE(l.first(), QStringLiteral("EraseStarted"));
        QCOMPARE(l.at(1), QStringLiteral("EraseFinished"));
        QCOMPARE(l.count("EraseFinished"), 1);
        QCOMPARE(l.at(l.size() - 2), QStringLiteral("Finished:true"));
        QCOMPARE(l.count("Finished:true"), 1);
        // Cuts off the two erase events in front and the final "Finished:true" and "Progress:100".
        // Of 7 events, mid(2, 3) keeps those at index 2 to 4.
        const QStringList polled = l.mid(2, l.size() - 4);
        QVERIFY2(!polled.isEmpty(), qPrintable(l.join(' ')));
        int previous = -1;
        for (const QString& event : polled) {
            QVERIFY2(event.startsWith("Progress:"), qPrintable(l.join(' ')));
            const int percent = event.section(':', 1).toInt();
            // Twenty steps make 5 percent each, so a figure off that grid was misread. Two polls
            // may see the same figure, but it must not fall; starting from -1 lets a first figure
            // of 0 pass.
            QVERIFY(percent >= previous && percent % 5 == 0 && percent <= 100);
            previous = percent;
        }
        QVERIFY(pendingPolls().isEmpty());
    }

    // Polls that find no progress line in the last part of what was written
    // leave the window in its erase state until the end.
    void progressNotReported_data()
    {
        QTest::addColumn<QByteArrayList>("controls");
        // The times put the first poll, at 1 s, inside the run and the second, at 2 s, after it:
        // this row ends at about 1.4 s, the next at about 1.5 s.
        QTest::newRow("erase lines only") << QByteArrayList{"STEPS=0", "ERASE_MS=1400"};
        QTest::newRow("output ends with a line break")
            << QByteArrayList{"STEPS=10", "STEP_MS=10", "EXIT_MS=1400"};
    }
    void progressNotReported()
    {
        QFETCH(QByteArrayList, controls);
        Download download(controls);
        download.start(image_path_);
        QTRY_VERIFY_WITH_TIMEOUT(download.events.list.last() == "Progress:100", 6000);
        // EraseFinished is absent although the download succeeded, because it is a poll that finds
        // a figure which ends the erase state, not the end of the process.
        QCOMPARE(download.events.list, (QStringList{"EraseStarted", "Finished:true", "Progress:100"}));
    }

    // Figures written without a line break between them: the poll takes the last.
    void lastFigureOfAPoll()
    {
        Download download({"STEPS=20", "END=hang", "STOP_AT=60"});
        const Events& events = download.events;
        download.start(image_path_);
        // A poll that meets dfu-util still writing (late to start on a busy
        // machine) reports a figure on the way; the last one is the last
        // written before the hang.
        QTRY_COMPARE_WITH_TIMEOUT(events.list.last(), QStringLiteral("Progress:55"), 5000);
        QCOMPARE(events.list.mid(0, 2), (QStringList{"EraseStarted", "EraseFinished"}));
        // From the third event on there may be nothing but progress: the hang must not be reported
        // as an end here.
        QVERIFY2(events.list.mid(2).filter("Progress:").size() == events.list.size() - 2,
                 qPrintable(events.list.join(' ')));
        const qsizetype reported = events.list.size();
        // Gone with the driver: the hanging dfu-util, and the next poll.
        const auto polls = pendingPolls();
        // The timer is noted while the driver lives, so that it can be fired after the driver has
        // gone.
        QCOMPARE(polls.size(), 1);
        QElapsedTimer clock;
        clock.start();
        download.driver.reset();
        // Destroying the driver must not wait for the hanging process to end by itself.
        QVERIFY(clock.elapsed() < 3000);
        test_support::fireNow(polls.first());
        // A poll that falls due after the driver's end must add no event.
        QCOMPARE(events.list.size(), reported);
    }

    void endings_data()
    {
        QTest::addColumn<QByteArray>("end");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("image");
        QTest::addColumn<bool>("ok");
        const QString fake = FakeDfuUtil::program();
        const QString img = QStringLiteral("image.bin");
        QTest::newRow("exit 0") << QByteArray("ok") << fake << img << true;
        // The exit code alone does not decide. This row and the next two all end with 74, but only
        // here had the download got as far as leaving, so only this one counts as a success.
        QTest::newRow("status error after leave, exit 74") << QByteArray("leave-error") << fake << img << true;
        QTest::newRow("error during download, exit 74") << QByteArray("error") << fake << img << false;
        QTest::newRow("no device, exit 74") << QByteArray("nodevice") << fake << img << false;
        QTest::newRow("crash") << QByteArray("crash") << fake << img << false;
        QTest::newRow("missing image") << QByteArray("ok") << fake << QStringLiteral("none.bin") << false;
        QTest::newRow("dfu-util cannot start") << QByteArray("ok") << tmp_.filePath("no-dfu-util") << img << false;
    }
    void endings()
    {
        QFETCH(QByteArray, end);
        QFETCH(QString, program);
        QFETCH(QString, image);
        QFETCH(bool, ok);
        Download download({"END=" + end}, program);
        const Events& events = download.events;
        // Update returns true in every row, even for a missing image or a program that cannot
        // start; those failures arrive later through UpdateFinished.
        QVERIFY(download.start(tmp_.filePath(image)));
        QTRY_VERIFY_WITH_TIMEOUT(events.finished(), 4000);
        QCOMPARE(events.list, (QStringList{"EraseStarted", ok ? "Finished:true" : "Finished:false"}));
        // The poll after the end reports 100 and ends the chain.
        pollNow();
        // The final 100 comes after failures too. It marks the end of polling, so success has to
        // be read from UpdateFinished.
        QCOMPARE(events.list.last(), QStringLiteral("Progress:100"));
        QVERIFY(pendingPolls().isEmpty());
    }

    void otpRead_data()
    {
        QTest::addColumn<QByteArray>("end");
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("area");
        QTest::addColumn<QByteArray>("expected");
        const QString fake = FakeDfuUtil::program();
        // Model id 5 here and 9 in the planted file below: the two areas differ, so a result taken
        // from the wrong file fails the comparison.
        const QByteArray area = test_support::otpAreaWithModelId(5, 512);
        QTest::newRow("whole area") << QByteArray("ok") << fake << area << area;
        // A short read is handed back as it came, 100 bytes of the 512 asked for, neither padded
        // nor treated as a failure.
        QTest::newRow("device gives less") << QByteArray("ok") << fake << area.left(100) << area.left(100);
        QTest::newRow("no device") << QByteArray("nodevice") << fake << area << QByteArray();
        QTest::newRow("crash") << QByteArray("crash") << fake << area << QByteArray();
        QTest::newRow("hang") << QByteArray("hang") << fake << area << QByteArray();
        QTest::newRow("dfu-util cannot start") << QByteArray("ok") << tmp_.filePath("no-dfu-util") << area << QByteArray();
    }
    void otpRead()
    {
        QFETCH(QByteArray, end);
        QFETCH(QString, program);
        QFETCH(QByteArray, area);
        QFETCH(QByteArray, expected);
        FakeDfuUtil fake;
        fake.set("END", end);
        fake.setOtpArea(area);
        // Whoever can write to the shared temporary folder may plant an
        // accepted model id there, before or during the read (in a sticky
        // folder the program cannot even remove it): it must never stand in
        // for the device's.
        const QString planted = tmp_.filePath(QStringLiteral("quorvel_otp.bin"));
        // Joined on every way out, a failed check's early return included.
        std::jthread planter([&](std::stop_token stop) {
            const QByteArray planted_area = test_support::otpAreaWithModelId(9, 512);
            // Looks every 5 ms and puts the file back if it has been removed, so deleting it
            // before the read would not be enough.
            while (!stop.stop_requested()) {
                QFile file(planted);
                if (!file.exists() && file.open(QIODevice::WriteOnly))
                    file.write(planted_area);
                file.close();
                QThread::msleep(5);
            }
        });
        // Waits for the first planting, so that the file is there before the read begins.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(planted), 2000);
        auto d = makeDriver(program);
        // Needed by the row that hangs: the read gives up after 500 ms. The check against 3000 ms
        // below leaves time to get rid of the process.
        d->SetOtpReadTimeout(500);
        QElapsedTimer clock;
        clock.start();
        const std::vector<std::byte> otp = d->GetOtp(0x1FFF7800, 512);
        const qint64 took = clock.elapsed();
        // The thread has to end before the file is removed at the bottom, or it would create it
        // again and leave it for the next row.
        planter.request_stop();
        planter.join();
        QVERIFY(took < 3000);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(otp.data()), qsizetype(otp.size())), expected);
        // The file went to a folder of the read's own, gone with it.
        for (const QStringList& run : fake.runs()) {
            const QFileInfo file(run.value(7));
            QCOMPARE(file.fileName(), QStringLiteral("quorvel_otp.bin"));
            // The file lies exactly one folder below the temporary folder, and that folder in
            // between must no longer exist. Where dfu-util could not start there are no runs and
            // the loop checks nothing.
            QCOMPARE(QFileInfo(file.path()).path(), tmp_.path());
            QVERIFY(!QFileInfo::exists(file.path()));
        }
        // Also covers the row without runs: a folder made before the failed start must have been
        // removed as well.
        QCOMPARE(QDir(tmp_.path()).entryList({"quorvel-otp-*"}, QDir::AllEntries | QDir::Hidden), QStringList());
        QFile::remove(planted);
    }

    // Each read makes its folder anew, so none can be prepared for it.
    void otpFolderPerRead()
    {
        FakeDfuUtil fake;
        auto d = makeDriver();
        // Both reads use the same driver, so a folder made once per driver would fail the
        // comparison at the end.
        d->GetOtp(0x1FFF7800, 16);
        d->GetOtp(0x1FFF7800, 16);
        const QList<QStringList> runs = fake.runs();
        QCOMPARE(runs.size(), 2);
        QVERIFY(QFileInfo(runs[0].value(7)).path() != QFileInfo(runs[1].value(7)).path());
    }

    // A download whose dfu-util writes nothing for the stall limit is
    // stopped, terminated or else killed, and fails; one that keeps writing,
    // however slowly, runs to its end.
    void stalledDownload_data()
    {
        QTest::addColumn<QByteArrayList>("controls");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("stalls") << QByteArrayList{"END=hang", "STOP_AT=30"} << true;
        QTest::newRow("stalls, deaf to SIGTERM") << QByteArrayList{"END=hang", "STOP_AT=30", "TERM=ignore"} << true;
        // Six steps of 700 ms take about 4200 ms, well over the limit of 2500 ms, yet each pause
        // is shorter than it. The row fails if the limit is applied to the whole run instead of
        // the silence.
        QTest::newRow("slow but steady") << QByteArrayList{"STEPS=6", "STEP_MS=700"} << false;
    }
    void stalledDownload()
    {
        QFETCH(QByteArrayList, controls);
        QFETCH(bool, stopped);
        constexpr int kLimitMs = 2500;
        // Each row has its own file name, so the search for processes by path below finds only the
        // one this row started.
        const QString path = tmp_.filePath(QStringLiteral("stall %1.bin").arg(QTest::currentDataTag()));
        writeFile(path, image());
        Download download(controls);
        download.driver->SetDownloadStallTimeout(kLimitMs);
        const Events& events = download.events;
        QElapsedTimer clock;
        clock.start();
        download.start(path);
        QTRY_VERIFY_WITH_TIMEOUT(events.finished(), 15000);
        const qint64 ended = clock.elapsed();
        QCOMPARE(events.list.last(), stopped ? QStringLiteral("Finished:false") : QStringLiteral("Finished:true"));
        // Stopping the process also makes it finish, yet the end may be reported only once.
        QCOMPARE(events.list.count("Finished:false") + events.list.count("Finished:true"), 1);
        // The clock starts before the download, so a stop earlier than the limit would show here.
        if (stopped)
            QVERIFY2(ended >= kLimitMs, qPrintable(QString::number(ended)));
        // Skipped where the processes cannot be listed; otherwise no dfu-util may be left, not
        // even the one that ignores SIGTERM.
        if (FakeDfuUtil::processesListed())
            QCOMPARE(FakeDfuUtil::runningWith(path), 0);
        // The poll after the end reports 100 and ends the chain.
        pollNow();
        QCOMPARE(events.list.last(), QStringLiteral("Progress:100"));
        QVERIFY(pendingPolls().isEmpty());
    }

    void metaObjectMethods()
    {
        const QMetaObject& meta = Stm32DfuUtilUpdater::staticMetaObject;
        // Starting at methodOffset leaves out what QObject brings along. The comparison covers
        // names, argument types and order, so adding, renaming or moving a signal or slot means
        // changing this list.
        QStringList methods;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
            methods << meta.method(i).methodSignature();
        QCOMPARE(methods, (QStringList{"EraseStarted()", "EraseFinished()", "ProgressUpdate(int)", "UpdateFinished(bool)",
                                       "ReadOutput()", "onProcessFinished(int,QProcess::ExitStatus)"}));
        // Offset 4 is ReadOutput, the first entry after the four signals.
        QCOMPARE(meta.method(meta.methodOffset() + 4).access(), QMetaMethod::Private);
    }

    void interfaceOperations()
    {
        auto d = makeDriver();
        // Calls go through the base class, as for a caller that knows only the interface. No
        // dfu-util is set up, so these answers must not depend on one.
        IStm32Updater& engine = *d;
        const std::byte data[4]{};
        // Updates from bytes in memory are refused, with or without an address; the downloads
        // above pass a file path instead.
        QVERIFY(!engine.Update(data, {}));
        QVERIFY(!engine.Update(data, {}, 0x08000000));
        QCOMPARE(engine.GetMcuId(), 1u);
        QVERIFY(engine.ConnectDevice());
    }
};

// Provides a QCoreApplication, whose event loop the timers and process signals need, without
// requiring a display.
QTEST_GUILESS_MAIN(TestDfuUtilUpdater)
#include "tst_dfu_util_updater.moc"
