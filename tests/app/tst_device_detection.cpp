#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "pending_timers.h"
#include "real_dfu_util.h"
#include "support_paths.h"
#include "window_fixture.h"

using test_support::PendingTimer;
using test_support::WindowFixture;

namespace {

const QByteArray kProducts = "product_list=A:10c4:ea60,B:0483:5740\ndevice_id_list=7,12\n";

// "name=vvvv:pppp"; an id written "!vvvv" is reported absent (though it
// carries the value), and a bare name has no ids at all.
SerialPortEntry port(const QString& text)
{
    SerialPortEntry entry;
    const QStringList name_ids = text.split('=');
    entry.port_name = name_ids.first();
    if (name_ids.size() < 2)
        return entry;
    const QStringList ids = name_ids[1].split(':');
    // The id is taken by value because remove() changes it. Presence has to be read first, since
    // the '!' that marks an absent id is gone afterwards. "!ea60" gives absent with the value
    // 0xEA60, so code that ignored the flag would find a match.
    const auto id = [](QString id, bool& present, std::uint16_t& value) {
        present = !id.startsWith('!');
        value = std::uint16_t(id.remove('!').toUInt(nullptr, 16));
    };
    id(ids.value(0), entry.has_vendor_id, entry.vendor_id);
    id(ids.value(1), entry.has_product_id, entry.product_id);
    return entry;
}

QList<SerialPortEntry> ports(const QString& text)
{
    QList<SerialPortEntry> list;
    // Empty parts are skipped so that an empty text gives an empty list, which is how the rows
    // write "no port at all".
    for (const QString& entry : text.split(' ', Qt::SkipEmptyParts))
        list.append(port(entry));
    return list;
}

// "@4000" for a coarse poll after 4 s, "@100 precise", "@none"; several
// pending polls are all listed.
QString pendingPolls()
{
    QStringList polls;
    // A timer of any type but coarse is shown as precise.
    for (const PendingTimer& timer : test_support::pendingSingleShots())
        polls << QString::number(timer.interval_ms) + (timer.type == Qt::CoarseTimer ? "" : " precise");
    return polls.isEmpty() ? "@none" : "@" + polls.join(",");
}

// A window whose serial ports the test lists.
struct SerialRig {
    SerialRig(targetInterfaceType type, const QByteArray& ini, const QString& product_type)
        : fixture(type, ini, FirmwareUpdaterBase::Finish::InSlot, withListing(product_type))
    {
    }

    MainWindowSeams withListing(const QString& product_type)
    {
        MainWindowSeams seams;
        // The window gets a copy of the shared pointer, not of the list. A list that the test
        // assigns later is therefore what the next poll sees.
        seams.detection.list_ports = [shown = listing] { return *shown; };
        seams.detection.product_type = product_type;
        return seams;
    }

    // Must stay declared before `fixture`: members are built in this order, and building the
    // fixture calls withListing(), which reads this pointer.
    std::shared_ptr<QList<SerialPortEntry>> listing = std::make_shared<QList<SerialPortEntry>>();
    WindowFixture fixture;
};

// Runs the one pending poll now and lets the back-end answer: what the
// back-end was asked to do, then the polls armed next.
QString runPoll(WindowFixture& f)
{
    const QList<PendingTimer> pending = test_support::pendingSingleShots();
    // A wrong number of polls is returned as text, so that the caller's comparison fails and shows
    // what was pending.
    if (pending.size() != 1)
        return "not one poll pending: " + pendingPolls();
    // Calls recorded so far are skipped by their count, so the outcome holds just what this poll
    // caused.
    const qsizetype before = f.updater->calls().size();
    test_support::fireNow(pending.first());
    f.settle();
    QStringList outcome = f.updater->calls().mid(before);
    outcome << pendingPolls();
    return outcome.join(' ');
}

// Processes still alive whose environment holds the entry.
int processesWithEnvironment(const QByteArray& entry)
{
    int found = 0;
    // Linux shows in /proc/<pid>/environ the environment a process was started with. A variable
    // the test sets for itself later does not make it count, but a child that inherits it does.
    for (const QString& pid : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile environ("/proc/" + pid + "/environ");
        // Names that are not numbers, such as "self", are passed over, as they would count a
        // process twice. Entries are separated by NUL and compared whole, so a longer value with
        // the same beginning is no match. A process whose environment cannot be read is not
        // counted.
        if (pid.toInt() > 0 && environ.open(QIODevice::ReadOnly) && environ.readAll().split('\0').contains(entry))
            ++found;
    }
    return found;
}

}  // namespace

class TestDeviceDetection : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        test_support::dropPendingSingleShots();
        for (const char* name : {"FAKE_DFU_UTIL_DEVICES", "FAKE_DFU_UTIL_LISTING", "FAKE_DFU_UTIL_LIST_END",
                                 "FAKE_DFU_UTIL_LOG"})
            qunsetenv(name);
    }

    void firstPollAfterConstruction()
    {
        auto since_built = std::make_shared<QElapsedTimer>();
        auto poll_times = std::make_shared<QList<qint64>>();
        auto listing = std::make_shared<QList<SerialPortEntry>>();
        MainWindowSeams seams;
        // A short retry delay lets several polls pass quickly. It changes neither the first poll,
        // still at 100 ms, nor the one after an offer, still at 4000 ms.
        seams.detection.retry_delay = std::chrono::milliseconds(20);
        seams.detection.list_ports = [=] {
            poll_times->append(since_built->elapsed());
            return *listing;
        };
        WindowFixture f(kUart, kProducts, FirmwareUpdaterBase::Finish::InSlot, seams);
        // Started after the window is built but before the event loop runs, so no poll can read
        // the clock before it is valid.
        since_built->start();
        QCOMPARE(pendingPolls(), QString("@100 precise"));

        QSignalSpy offers(f.window.get(), &MainWindow::ConnectToDevice);
        // Polls keep coming by themselves until there is one device to offer.
        QTRY_VERIFY_WITH_TIMEOUT(poll_times->size() >= 3, 3000);
        // 99 and not 100, because the clock starts slightly later than the timer it measures.
        QVERIFY2(poll_times->first() >= 99, qPrintable(QString::number(poll_times->first())));
        QCOMPARE(offers.count(), 0);
        // The window's lister shares this list, so the device appears at the next poll without
        // anything being told to the window.
        listing->append(port("ttyUSB0=10c4:ea60"));
        QTRY_COMPARE_WITH_TIMEOUT(offers.count(), 1, 3000);
        QCOMPARE(offers.first().at(0).toString(), QString("ttyUSB0"));
        QCOMPARE(offers.first().at(1).value<QList<uint8_t>>(), (QList<uint8_t>{7, 12}));
        QCOMPARE(offers.first().at(2).toBool(), true);
        QCOMPARE(pendingPolls(), QString("@4000"));
    }

    // Delays tell the outcomes apart: 4000 ms follows an offer, whether the device was taken or
    // not, and 2000 ms a poll that offered nothing. "verify:7,12" carries the configured device
    // ids.
    void serialPolls_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("productType");
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("backEnd");
        // One poll each: the ports listed => what the back-end is asked, then
        // the next poll.
        QTest::addColumn<QStringList>("polls");

        // With two candidates the window does not choose. It waits until one of them is gone.
        QTest::newRow("two candidates, then one unplugged")
            << int(kUart) << "debian" << kProducts << ""
            << QStringList{"ttyUSB0=10c4:ea60 ttyUSB1=0483:5740 => @2000",
                           "ttyUSB0=10c4:ea60 ttyUSB1=0483:5740 => @2000",
                           "ttyUSB1=0483:5740 => connect:ttyUSB1 verify:7,12 @4000"};
        // Once connected, the window does not ask which port is listed: ttyUSB1 in place of
        // ttyUSB0 still counts as present. The disconnect comes when no candidate is left, and
        // once only, as the second empty poll shows.
        QTest::newRow("connected: left alone while any candidate is listed")
            << int(kUart) << "debian" << kProducts << ""
            << QStringList{"ttyUSB0=10c4:ea60 => connect:ttyUSB0 verify:7,12 @4000",
                           "ttyUSB0=10c4:ea60 => @2000",
                           "ttyUSB1=10c4:ea60 => @2000",
                           "ttyUSB1=10c4:ea60 ttyUSB2=0483:5740 => @2000",
                           " => disconnect @2000",
                           " => @2000",
                           "ttyUSB1=10c4:ea60 => connect:ttyUSB1 verify:7,12 @4000"};
        QTest::newRow("mcuboot alike")
            << int(kMcubootSerial) << "debian" << kProducts << ""
            << QStringList{"ttyACM0=0483:5740 ttyACM1=0483:5740 => @2000",
                           "ttyACM1=0483:5740 => connect:ttyACM1 verify:7,12 @4000",
                           "ttyACM2=0483:5740 => @2000",
                           " => disconnect @2000",
                           "ttyACM2=0483:5740 => connect:ttyACM2 verify:7,12 @4000"};
        // Both ids must be present and belong to the same product. 0483:ea60 joins the vendor of B
        // to the product of A and is no match, nor is 5740:0483, which has the right numbers the
        // wrong way round.
        QTest::newRow("ports without both ids or of other products")
            << int(kUart) << "debian" << kProducts << ""
            << QStringList{"ttyS0 ttyACM0=10c4:!ea60 ttyACM1=!10c4:ea60 ttyUSB9=10c4:ea61 ttyUSB8=0483:ea60 "
                           "=> @2000",
                           "ttyS0 ttyUSB8=5740:0483 ttyUSB1=0483:5740 => connect:ttyUSB1 verify:7,12 @4000"};
        // The port 0000:0000 guards against an empty product list being taken as a pair of zero
        // ids.
        QTest::newRow("no products")
            << int(kUart) << "debian" << QByteArray("device_id_list=7\n") << ""
            << QStringList{"ttyUSB0=10c4:ea60 => @2000", "ttyUSB0=0000:0000 => @2000", " => @2000"};
        // A refusal already ends in a disconnect and leaves the window unconnected. The same port
        // is therefore offered again at each poll, and its removal brings no second disconnect.
        QTest::newRow("refused device offered again, removal not reported")
            << int(kUart) << "debian" << kProducts << "refuse"
            << QStringList{"ttyUSB0=10c4:ea60 => connect:ttyUSB0 verify:7,12 disconnect @4000",
                           "ttyUSB0=10c4:ea60 => connect:ttyUSB0 verify:7,12 disconnect @4000",
                           " => @2000"};
        // A connect that fails is not followed by a verify, and the port is tried again 4 s later.
        QTest::newRow("failed connect offered again")
            << int(kMcubootSerial) << "debian" << kProducts << "fail"
            << QStringList{"ttyUSB0=10c4:ea60 => connect:ttyUSB0 @4000", "ttyUSB0=10c4:ea60 => connect:ttyUSB0 @4000"};
        // The prefix "cu." is compared with its case, so "CU." does not pass. The filter works
        // before the candidates are counted: in the last poll the tty and cu names would otherwise
        // make two.
        QTest::newRow("macos offers only call-out ports")
            << int(kUart) << "macos" << kProducts << ""
            << QStringList{"tty.usbserial-1=10c4:ea60 => @2000",
                           "ttyUSB0=10c4:ea60 CU.usbserial-1=10c4:ea60 tty.usbserial-1=10c4:ea60 => @2000",
                           "tty.usbserial-1=10c4:ea60 cu.usbserial-1=10c4:ea60 => "
                           "connect:cu.usbserial-1 verify:7,12 @4000"};
        // "osx" is not the product type the filter looks for, so both names count as candidates
        // and none is offered until one is gone.
        QTest::newRow("elsewhere every port passes")
            << int(kUart) << "osx" << kProducts << ""
            << QStringList{"tty.usbserial-1=10c4:ea60 cu.usbserial-1=10c4:ea60 => @2000",
                           "tty.usbserial-1=10c4:ea60 => connect:tty.usbserial-1 verify:7,12 @4000"};
    }
    void serialPolls()
    {
        QFETCH(int, type);
        QFETCH(QString, productType);
        QFETCH(QByteArray, ini);
        QFETCH(QString, backEnd);
        QFETCH(QStringList, polls);

        SerialRig rig(targetInterfaceType(type), ini, productType);
        rig.fixture.updater->verify_result = backEnd != "refuse";
        rig.fixture.updater->connect_result = backEnd != "fail";
        for (const QString& poll : polls) {
            // Left of the arrow are the ports, right of it the expected text. The rig is kept for
            // the whole row, so a poll starts from the state the last one left.
            const QStringList listed_expected = poll.split(" => ");
            *rig.listing = ports(listed_expected[0]);
            QCOMPARE(runPoll(rig.fixture), listed_expected[1]);
        }
    }

    void usbPolls_data()
    {
        QTest::addColumn<QString>("devices");
        // Printed after the devices' lines, for lines no device gives.
        QTest::addColumn<QByteArray>("listing");
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("backEnd");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("outcome");

        const QByteArray ini = "product_list=A:0483:df11,B:10c4:ea60\ndevice_id_list=7\n";
        // "@none" means that polling ends with the offer, unlike on the serial ways. The port name
        // in the connect is empty, as a DFU device has none.
        const QString offered = "connect: verify:7 @none";
        const QByteArray line_start = "Found DFU: ";
        const QByteArray line_end =
            " ver=0200, devnum=11, cfg=1, intf=0, path=\"1-1\", alt=0, name=\"@Internal Flash\", serial=\"1\"\n";

        QTest::newRow("one match") << "0483:df11" << QByteArray() << ini << "" << QStringList{"0483:df11"}
                                   << offered;
        QTest::newRow("refused: polling ends all the same")
            << "0483:df11" << QByteArray() << ini << "refuse" << QStringList{"0483:df11"} << offered;
        // Identical devices are counted one by one: two entries with the same ids are two
        // candidates.
        QTest::newRow("two identical devices") << "0483:df11 0483:df11" << QByteArray() << ini << ""
                                               << QStringList{"0483:df11", "0483:df11"} << "@2000";
        QTest::newRow("two matching products") << "0483:df11 10c4:ea60" << QByteArray() << ini << ""
                                               << QStringList{"0483:df11", "10c4:ea60"} << "@2000";
        QTest::newRow("one of two matches") << "1d50:6017 0483:df11" << QByteArray() << ini << ""
                                            << QStringList{"1d50:6017", "0483:df11"} << offered;
        // The digits are kept as printed, while the match with the configured ids ignores their
        // case.
        QTest::newRow("mixed-case digits kept and matched")
            << "0483:DF11" << QByteArray() << ini << "" << QStringList{"0483:DF11"} << offered;
        QTest::newRow("case makes no second product")
            << "0483:dF11 0483:df11" << QByteArray() << ini << "" << QStringList{"0483:dF11", "0483:df11"}
            << "@2000";
        QTest::newRow("no match") << "1d50:6017" << QByteArray() << ini << "" << QStringList{"1d50:6017"}
                                  << "@2000";
        // Each half needs exactly four digits. The last line has a proper pair but lacks the
        // brackets around it, and is not taken either.
        QTest::newRow("three- or five-digit halves")
            << "" << line_start + "[483:df11]" + line_end + line_start + "[04830:df11]" + line_end + line_start +
                       "[0483:0df11]" + line_end + line_start + "[0483:df1]" + line_end + "0483:df11\n"
            << ini << "" << QStringList() << "@2000";
        // A line gives at most one entry, its first pair. The second pair would have matched but
        // is not looked at.
        QTest::newRow("two pairs on one line: the first")
            << "" << line_start + "[1d50:6017] [0483:df11]" + line_end << ini << "" << QStringList{"1d50:6017"}
            << "@2000";
        QTest::newRow("the same pair twice on one line")
            << "" << line_start + "[0483:df11] [0483:df11]" + line_end << ini << "" << QStringList{"0483:df11"}
            << offered;
        QTest::newRow("no products") << "0483:df11" << QByteArray() << QByteArray("device_id_list=7\n") << ""
                                     << QStringList{"0483:df11"} << "@2000";
        QTest::newRow("no device") << "" << QByteArray() << ini << "" << QStringList() << "@2000";
        // What was printed before the crash still counts, so the device is offered.
        QTest::newRow("listed, then crashed") << "0483:df11" << QByteArray() << ini << "crash"
                                              << QStringList{"0483:df11"} << offered;
    }
    void usbPolls()
    {
        QFETCH(QString, devices);
        QFETCH(QByteArray, listing);
        QFETCH(QByteArray, ini);
        QFETCH(QString, backEnd);
        QFETCH(QStringList, entries);
        QFETCH(QString, outcome);

        WindowFixture f(kUsb, ini, FirmwareUpdaterBase::Finish::Elsewhere, {},
                        test_support::supportProgram("fake_dfu_util"));
        f.updater->verify_result = backEnd != "refuse";
        f.installation.writeFile("listing.txt", listing);
        // The variables may be set after the window is built, because no listing runs before the
        // call below and a child takes its environment when it starts.
        qputenv("FAKE_DFU_UTIL_DEVICES", devices.toUtf8());
        qputenv("FAKE_DFU_UTIL_LISTING", f.installation.dir().filePath("listing.txt").toUtf8());
        if (backEnd == "crash")
            qputenv("FAKE_DFU_UTIL_LIST_END", "crash");

        QCOMPARE(f.window->GetUsbDfuDevices(), entries);
        // The poll runs the listing a second time, with the same variables, and so sees the same
        // devices as the direct call above.
        QCOMPARE(runPoll(f), outcome);
    }

    // The listing prints its device and then hangs. The window must give up at the limit, use what
    // it has read and leave no process behind. No device ids are configured, which is why the
    // verify expected below has an empty list.
    void hangingListing()
    {
        MainWindowSeams seams;
        seams.detection.listing_limit = std::chrono::milliseconds(300);
        WindowFixture f(kUsb, "product_list=A:0483:df11\n", FirmwareUpdaterBase::Finish::Elsewhere, seams,
                        test_support::supportProgram("fake_dfu_util"));
        // Marks the runs of this test, to find them among the processes.
        const QByteArray log = f.installation.dir().filePath("runs.log").toUtf8();
        qputenv("FAKE_DFU_UTIL_LOG", log);
        qputenv("FAKE_DFU_UTIL_DEVICES", "0483:df11");
        qputenv("FAKE_DFU_UTIL_LIST_END", "hang");

        QElapsedTimer timer;
        timer.start();
        QCOMPARE(f.window->GetUsbDfuDevices(), QStringList{"0483:df11"});
        // Shows that the listing was waited for up to its limit of 300 ms, less a little for the
        // timer's tolerance. The upper bound shows that the wait did end.
        QVERIFY(timer.elapsed() >= 290);
        QVERIFY(timer.elapsed() < 5000);
        QVERIFY(QFile::exists(QString::fromUtf8(log)));
        QCOMPARE(processesWithEnvironment("FAKE_DFU_UTIL_LOG=" + log), 0);
        // What it wrote before it hung is an offer.
        QCOMPARE(runPoll(f), QString("connect: verify: @none"));
        // Counted again because the poll started a second listing, which hung as well.
        QCOMPARE(processesWithEnvironment("FAKE_DFU_UTIL_LOG=" + log), 0);
    }

    // The program as start-up builds it finds dfu-util beside itself; with no
    // DFU device attached its listing names none.
    void realDfuUtilListsNothing()
    {
        const QString dfu_util = test_support::bundleDir() + "/Contents/MacOS/dfu-util";
        QVERIFY2(QFileInfo(dfu_util).isExecutable(), qPrintable(dfu_util));
        // With a real device attached the listing would rightly not be empty, so the test is
        // skipped and not failed.
        if (const QStringList attached = test_support::listedDfuDevices(dfu_util); !attached.isEmpty())
            QSKIP(qPrintable("a DFU device is attached: " + attached.first()));
        WindowFixture f(kUsb, "product_list=A:0483:df11\n", FirmwareUpdaterBase::Finish::Elsewhere, {}, dfu_util);
        QCOMPARE(f.window->GetUsbDfuDevices(), QStringList());
        QCOMPARE(runPoll(f), QString("@2000"));
    }

    // A program that cannot be started is treated like one that lists nothing. The poll runs twice
    // to show that the search goes on.
    void missingDfuUtil()
    {
        WindowFixture f(kUsb, "product_list=A:0483:df11\n", FirmwareUpdaterBase::Finish::Elsewhere, {},
                        "/nonexistent/dfu-util");
        QCOMPARE(f.window->GetUsbDfuDevices(), QStringList());
        QCOMPARE(runPoll(f), QString("@2000"));
        QCOMPARE(runPoll(f), QString("@2000"));
    }

    void readBinaries()
    {
        WindowFixture f(kUart, "product_list=B:10c4:ea60,A:0483:5740\n");
        // The length is given because the content starts with a NUL byte, where a plain C string
        // would end.
        f.installation.writeFile("A.bin", QByteArray("\x00\x01image", 7));
        // The map has a key for each configured product. B has no file and gets an empty array,
        // not a missing entry.
        const QMap<QString, QByteArray> expected{{"A", QByteArray("\x00\x01image", 7)}, {"B", QByteArray()}};
        QCOMPARE(f.window->readBinaries(), expected);
    }
};

QTEST_MAIN(TestDeviceDetection)
#include "tst_device_detection.moc"
