/*
 * Runs McubootSerialUpdater against a simulated device on a pseudo-terminal and checks both what
 * it sends and how it judges the replies. A test typically builds a Rig, plants a fault in the
 * simulator if it needs one, connects, and then drives the updater through its slots or by direct
 * calls. Afterwards it compares signals, captured log lines and the simulator's request log with
 * what is expected. A fault has to be planted before the call that is to meet it. Functions ending
 * in _data fill rows, and the slot of the same name without that ending runs once per row.
 */
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "mcuboot_serial_updater.h"
#include "otp/otp_keys.h"
#include "smp_device_simulator.h"

using test_support::SmpDeviceSimulator;
using Command = SmpDeviceSimulator::Command;

namespace {

// Collects what the back-end writes to Qt's debug and warning output.
class MessageCapture {
public:
    // The list is emptied once the handler is in place, so a test sees just the lines logged since
    // its own capture began. Destruction restores the earlier handler but leaves the lines
    // readable. All instances share the list, so a second capture would wipe the lines of one
    // still alive.
    MessageCapture() { previous_ = qInstallMessageHandler(handle); lines().clear(); }
    ~MessageCapture() { qInstallMessageHandler(previous_); }
    static QStringList& lines()
    {
        // Qt's message handler is a plain function with no object behind it, so the list must be
        // static for handle() to reach it.
        static QStringList all;
        return all;
    }
    bool contains(const QString& text) const
    {
        for (const QString& line : lines()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        // Every type other than debug gets the warning prefix, info and critical messages
        // included. The expected lines in the tests carry these prefixes, so changing them breaks
        // the exact comparisons.
        lines() << (type == QtDebugMsg ? "debug: " : "warning: ") + message;
    }
    QtMessageHandler previous_;
};

// The seed depends on the size alone, so a failing run can be repeated with the same bytes. The
// contents are irregular, so a chunk stored at the wrong offset shows up when the received image
// is compared.
QByteArray randomImage(int size)
{
    // The bytes may start out undefined because the loop below writes each of them.
    QByteArray image(size, Qt::Uninitialized);
    QRandomGenerator generator(quint32(size) * 2654435761u);
    for (char& c : image)
        c = char(generator.bounded(256));
    return image;
}

// One device on a pseudo-terminal and one back-end, with the image in a file.
struct Rig {
    // Prepares a device that passes the model check for ID 5 and an updater that is not yet
    // connected. Tests change records or add faults between this constructor and the connect call.
    explicit Rig(const QByteArray& image = {}, bool verbose = false, const QString& target_type = {})
    {
        path = dir.filePath("image.bin");
        // The file is local, so it is flushed and closed by the end of the constructor, before an
        // update reads the image through its path.
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(image);
        sim.setOtpRecord(otp::kOtpKeyModelId, QByteArray("\x05", 1));
        // The explicit length keeps the NUL and the bytes after it in the record; without it the
        // literal would end at "ABC". verboseModelCheck() relies on this to show that the updater
        // cuts the serial number at the NUL.
        sim.setOtpRecord(otp::kOtpKeySerialNumber, QByteArray("ABC\0xyz", 7));
        sim.start();
        updater = std::make_unique<McubootSerialUpdater>(path, 921600, verbose, target_type);
    }
    // Gives the "off" value of each upload request the simulator logged, resent chunks included,
    // so a rewind or a retry appears as a repeated number. A request without "off" would count as
    // 0.
    QList<int> offsets() const
    {
        QList<int> result;
        for (const auto& r : sim.requests(Command::ImageUpload))
            result << int(r.map.value(QStringLiteral("off")).toInteger());
        return result;
    }

    // Members are destroyed in reverse order: the updater goes first, while the simulated port
    // still exists, and the directory with the image goes last.
    QTemporaryDir dir;
    QString path;
    SmpDeviceSimulator sim;
    std::unique_ptr<McubootSerialUpdater> updater;
};

// A kernel attribute file: its size says a page, reading it gives a few
// bytes, as a file cut short under the reader would.
QString fileThatReadsShort()
{
    for (const QString& path : {QStringLiteral("/sys/devices/system/cpu/online"),
                                QStringLiteral("/sys/devices/system/cpu/possible"),
                                QStringLiteral("/sys/kernel/mm/transparent_hugepage/enabled")}) {
        QFile file(path);
        // size() is what the file system claims and readAll() is what really arrives. An empty
        // result means that no candidate behaves this way here, and the caller then skips its row.
        if (file.open(QIODevice::ReadOnly) && !file.isSequential() && file.size() > file.readAll().size())
            return path;
    }
    return {};
}

// Starts an update as the window does; the slot returns once it has ended.
// Its one UpdateFinished result, or nothing when it took `limit_ms` or more
// or finished other than once.
std::optional<bool> runUpdate(McubootSerialUpdater& updater, qint64 limit_ms)
{
    // The spy must be attached before the slot is called, since the signal has already been
    // emitted when the slot returns.
    QSignalSpy finished(&updater, &FirmwareUpdaterBase::UpdateFinished);
    QElapsedTimer clock;
    clock.start();
    updater.onStartUpdate();
    // The time limit is checked only after the slot has returned, so it detects a slow update but
    // cannot interrupt a hanging one. Callers compare with optional(false), which keeps a proper
    // failure apart from a late or missing result.
    if (clock.elapsed() >= limit_ms || finished.size() != 1)
        return std::nullopt;
    return finished[0][0].toBool();
}

// Takes the first argument of each emission in order, which turns a ProgressUpdate spy into the
// list of percentages.
QList<int> ints(const QSignalSpy& spy)
{
    QList<int> values;
    for (const auto& args : spy)
        values << args.at(0).toInt();
    return values;
}

}  // namespace

// Qt Test calls the private slots in the order of their declaration. Tests build their own devices
// and updaters, so the captured message list is the only state that outlives one of them.
class TestMcubootSerialUpdater : public QObject {
    Q_OBJECT

private slots:
    // Rows pair a way of answering the first request with the outcome of connect(). Fault flags
    // are bits and can be combined, as in the second row, where the reply is split, mixed with
    // console text and ended by CR LF, yet still has to be accepted.
    void probe_data()
    {
        QTest::addColumn<unsigned>("faults");
        QTest::addColumn<int>("rc");
        QTest::addColumn<QByteArray>("body");  // the reply's payload under RawBody
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("warning");
        using S = SmpDeviceSimulator;
        QTest::newRow("answers") << 0u << 0 << QByteArray() << true << "";
        QTest::newRow("split, console, CR LF") << unsigned(S::SplitReply | S::ConsoleText | S::CrLf) << 0
                                               << QByteArray() << true << "";
        // An explicit rc of 0 means success, just like a reply that carries no rc.
        QTest::newRow("rc 0") << unsigned(S::ErrorRc) << 0 << QByteArray() << true << "";
        // Shown without the verbose flag; the other probe failures are not.
        QTest::newRow("rc 8") << unsigned(S::ErrorRc) << 8 << QByteArray() << false << "rc= 8";
        QTest::newRow("bad CRC") << unsigned(S::BadCrc) << 0 << QByteArray() << false << "";
        // The bytes are a map with "rc" as the 64-bit integer 4294967296. Its low 32 bits are all
        // zero, so narrowing it to 32 bits before the test would turn this error into success.
        QTest::newRow("rc 2^32") << unsigned(S::RawBody) << 0 << QByteArray::fromHex("a1627263 1b0000000100000000")
                                 << false << "rc= 4294967296";
        // c1 00 is the integer 0 wrapped in tag 1. A tagged value does not count as an integer, so
        // it must not pass as rc 0.
        QTest::newRow("rc tagged 0") << unsigned(S::RawBody) << 0 << QByteArray::fromHex("a1627263 c100") << false
                                     << "rc= (not an integer)";
        QTest::newRow("bare integer") << unsigned(S::RawBody) << 0 << QByteArray::fromHex("00") << false
                                      << "malformed reply";
        // The map announces two pairs but ends after the key "x". The rc of 0 in front does not
        // save it, because a reply has to be readable to its end.
        QTest::newRow("cut after rc 0") << unsigned(S::RawBody) << 0 << QByteArray::fromHex("a2627263 00 6178") << false
                                        << "malformed reply";
        // CBOR lets a text string be sent in pieces: 7f 61 72 61 63 ff is "r" followed by "c". A
        // lookup that knows only the one-piece form would miss the key and take this error for
        // success.
        QTest::newRow("chunked rc 8") << unsigned(S::RawBody) << 0 << QByteArray::fromHex("bf 7f61726163ff 08 ff")
                                      << false << "rc= 8";
        QTest::newRow("chunked rc 0") << unsigned(S::RawBody) << 0 << QByteArray::fromHex("bf 7f61726163ff 00 ff")
                                      << true << "";
    }
    void probe()
    {
        QFETCH(unsigned, faults);
        QFETCH(int, rc);
        QFETCH(QByteArray, body);
        QFETCH(bool, connected);
        QFETCH(QString, warning);
        Rig rig;
        // The fault's fields are the command, the flags, the index of the first request affected,
        // how many are affected, the rc value and the raw body. Here just the first image-state
        // request is touched, so the second one below gets a normal answer.
        rig.sim.addFault({Command::ImageState, faults, 0, 1, rc, body});
        MessageCapture messages;
        QCOMPARE(rig.updater->connect(rig.sim.portName()), connected);
        // The whole log is compared, so an extra line fails the test as much as a missing one.
        // Rows with an empty warning therefore also prove that the failure stays quiet without the
        // verbose flag.
        QCOMPARE(MessageCapture::lines(), warning.isEmpty() ? QStringList()
                                                            : QStringList{"warning: McubootSerialUpdater::readImageState: " + warning});
        const auto probes = rig.sim.requests(Command::ImageState);
        // A single request shows that a bad or refused answer is not followed by another try. The
        // body bf ff is an empty map of indefinite length.
        QCOMPARE(probes.size(), 1);
        QCOMPARE(probes[0].sequence, uint8_t(0));
        QCOMPARE(probes[0].body, QByteArray::fromHex("bfff"));
        // A failed probe leaves nothing open: the next request is not even sent.
        QCOMPARE(rig.updater->readImageState(), connected);
        QCOMPARE(rig.sim.requests(Command::ImageState).size(), connected ? 2 : 1);
        QCOMPARE(rig.sim.protocolErrors(), QStringList());
    }

    void deviceThatDoesNotAnswer_data()
    {
        QTest::addColumn<bool>("babbling");
        QTest::newRow("silent") << false;
        QTest::newRow("babbling") << true;
    }
    void deviceThatDoesNotAnswer()
    {
        QFETCH(bool, babbling);
        Rig rig;
        // A count of -1 keeps the fault active for every later request, so a retry would get no
        // answer either.
        rig.sim.addFault({Command::ImageState, SmpDeviceSimulator::NoReply, 0, -1});
        rig.sim.setBabbling(babbling);
        QSignalSpy status(rig.updater.get(), &FirmwareUpdaterBase::UpdateConnectionStatus);
        QElapsedTimer clock;
        clock.start();
        rig.updater->onConnectToDevice(rig.sim.portName(), {5}, true);
        // Under babbling, bytes keep arriving although no reply ever comes. The wait has to be
        // bounded as a whole, since a timeout restarted by each byte would never run out.
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(status.size(), 1);
        // A device that fails the probe is reported as Disconnected, whereas one that answers but
        // fails the model check gives ConnectionError. The OTP is not read in the first case.
        QCOMPARE(status[0][0].value<ConnectionStatus>(), Disconnected);
        QVERIFY(rig.sim.requests(Command::OtpRead).isEmpty());
    }

    void portThatDoesNotOpen()
    {
        // The empty image path does no harm here, as connecting does not need the image.
        McubootSerialUpdater updater(QString(), 921600, false, QString());
        QSignalSpy status(&updater, &FirmwareUpdaterBase::UpdateConnectionStatus);
        updater.onConnectToDevice("/dev/quorvel-no-such-port", {5}, true);
        QCOMPARE(status.size(), 1);
        QCOMPARE(status[0][0].value<ConnectionStatus>(), Disconnected);
    }

    // Rows cover the step after a good probe: the model ID is read from OTP and looked up in the
    // list of accepted IDs. otpReads tells whether the device was asked at all, which separates a
    // skipped check from a passed one.
    void modelCheck_data()
    {
        QTest::addColumn<QString>("targetType");
        QTest::addColumn<QList<uchar>>("ids");
        QTest::addColumn<QByteArray>("record");  // "-" for no record
        QTest::addColumn<unsigned>("faults");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("otpReads");
        QTest::addColumn<QString>("message");
        const unsigned none = 0;
        QTest::newRow("accepted") << "" << QList<uchar>{3, 5} << QByteArray("\x05") << none << int(Connected) << 1 << "";
        // The record holds 05 07 and only 05 is compared, so a longer record still matches ID 5.
        QTest::newRow("first byte counts") << "" << QList<uchar>{5} << QByteArray("\x05\x07") << none << int(Connected) << 1 << "";
        QTest::newRow("refused") << "" << QList<uchar>{3} << QByteArray("\x05") << none << int(ConnectionError) << 1 << "";
        QTest::newRow("no record") << "" << QList<uchar>{5} << QByteArray("-") << none << int(ConnectionError) << 1
                                   << "debug: \"McubootSerialUpdater::readOtpData: key 0x1234711 not found in OTP\"";
        // A record that exists but is empty is a different case from "-": the device answers
        // without an error code, and the missing data is what gets refused.
        QTest::newRow("empty record") << "" << QList<uchar>{5} << QByteArray("") << none << int(ConnectionError) << 1
                                      << "warning: McubootSerialUpdater::readOtpData: 'data' key not found or empty";
        QTest::newRow("rc 2") << "" << QList<uchar>{5} << QByteArray("\x05") << unsigned(SmpDeviceSimulator::ErrorRc)
                              << int(ConnectionError) << 1 << "warning: McubootSerialUpdater::readOtpData: rc= 2";
        // Under RawBody the answer is {"rc": tag 1 (5)}: not the code for a missing record.
        QTest::newRow("rc tagged 5") << "" << QList<uchar>{5} << QByteArray("\x05") << unsigned(SmpDeviceSimulator::RawBody)
                                     << int(ConnectionError) << 1 << "warning: McubootSerialUpdater::readOtpData: rc= (not an integer)";
        QTest::newRow("bad CRC") << "" << QList<uchar>{5} << QByteArray("\x05") << unsigned(SmpDeviceSimulator::BadCrc)
                                 << int(ConnectionError) << 1 << "warning: McubootSerialUpdater::readOtpData: parse error";
        // The exact target type "service" skips the check: there is no record and no accepted ID,
        // yet the device connects without an OTP read. The next two rows show that neither other
        // capitals nor a trailing blank get this treatment.
        QTest::newRow("service") << "service" << QList<uchar>{} << QByteArray("-") << none << int(Connected) << 0 << "";
        QTest::newRow("Service is not service") << "Service" << QList<uchar>{5} << QByteArray("\x05") << none
                                                << int(Connected) << 1 << "";
        QTest::newRow("service with a blank") << "service " << QList<uchar>{} << QByteArray("\x05") << none
                                              << int(ConnectionError) << 1 << "";
    }
    void modelCheck()
    {
        QFETCH(QString, targetType);
        QFETCH(QList<uchar>, ids);
        QFETCH(QByteArray, record);
        QFETCH(unsigned, faults);
        QFETCH(int, status);
        QFETCH(int, otpReads);
        QFETCH(QString, message);
        Rig rig({}, false, targetType);
        if (record == "-")
            rig.sim.removeOtpRecord(otp::kOtpKeyModelId);
        else
            rig.sim.setOtpRecord(otp::kOtpKeyModelId, record);
        // With flags of 0 this entry changes nothing, so it can be added for every row. The 2 is
        // used under ErrorRc and the bytes, {"rc": tag 1 (5)}, under RawBody.
        rig.sim.addFault({Command::OtpRead, faults, 0, 1, 2, QByteArray::fromHex("a1627263 c105")});
        QSignalSpy spy(rig.updater.get(), &FirmwareUpdaterBase::UpdateConnectionStatus);
        MessageCapture messages;
        rig.updater->onConnectToDevice(rig.sim.portName(), ids, true);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(int(spy[0][0].value<ConnectionStatus>()), status);
        const auto reads = rig.sim.requests(Command::OtpRead);
        QCOMPARE(reads.size(), otpReads);
        if (otpReads > 0) {
            // The request is a map with "key" as the 32-bit integer 0x01234711, sent in full; the
            // log prints the same key without the leading zero. Its sequence number is 1 because
            // the probe took 0.
            QCOMPARE(reads[0].body.toHex(' '), QByteArray("bf 63 6b 65 79 1a 01 23 47 11 ff"));
            QCOMPARE(reads[0].sequence, uint8_t(1));
        }
        if (!message.isEmpty())
            QVERIFY2(MessageCapture::lines() == QStringList{message}, qPrintable(MessageCapture::lines().join('\n')));
        else
            QCOMPARE(MessageCapture::lines(), QStringList());
        // A refused device is let go before the status goes out.
        QCOMPARE(rig.updater->readImageState(), status == Connected);
    }

    void verboseModelCheck()
    {
        Rig rig({}, true);
        MessageCapture messages;
        QVERIFY(rig.updater->connect(rig.sim.portName()));
        QVERIFY(messages.contains("debug: --- SMP CBOR \"image-state\" ---"));
        QVERIFY(rig.updater->verifyDeviceId({5}));
        QVERIFY(messages.contains("debug: McubootSerialUpdater::verifyDeviceId: device model ID 5 serial number \"ABC\""));
        QVERIFY(messages.contains("debug: McubootSerialUpdater::verifyDeviceId: model ID 5 OK"));
        // A mismatch found by calling verifyDeviceId() directly leaves the port open, and the OTP
        // reads below depend on that. It is onConnectToDevice() that closes the port on a refusal.
        QVERIFY(!rig.updater->verifyDeviceId({6}));
        QVERIFY(messages.contains("warning: McubootSerialUpdater::verifyDeviceId: model ID mismatch: 5"));
        rig.sim.setOtpRecord(otp::kOtpKeySerialNumber, QByteArray("\0abc", 4));
        // The record starts with a NUL, so the text before it is empty. The result is an empty
        // string and not nullopt, which would mean that the read had failed.
        QCOMPARE(rig.updater->readOtpKeyStr(otp::kOtpKeySerialNumber), std::optional<QString>(QString()));
        QCOMPARE(rig.updater->readOtpKey(otp::kOtpKeyModelId), std::optional<uint8_t>(5));
        QCOMPARE(rig.sim.protocolErrors(), QStringList());
    }

    void upload_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("withOff");
        QTest::addColumn<QList<int>>("offsets");
        QTest::addColumn<QList<int>>("progress");
        QTest::newRow("1 byte") << 1 << true << QList<int>{0} << QList<int>{100};
        // A chunk carries up to 1483 image bytes. This row fills one exactly, and the next needs a
        // second chunk for a single byte.
        QTest::newRow("1483 bytes") << 1483 << true << QList<int>{0} << QList<int>{100};
        QTest::newRow("1484 bytes") << 1484 << true << QList<int>{0, 1483} << QList<int>{99, 100};
        // Without "off" in the reply the updater moves on by the length it sent, which gives the
        // same offsets as the next row. Progress is the end of the chunk as a percentage, rounded
        // down: 1483 * 100 / 3000 is 49 and 2966 * 100 / 3000 is 98.
        QTest::newRow("3000 bytes, no off") << 3000 << false << QList<int>{0, 1483, 2966} << QList<int>{49, 98, 100};
        QTest::newRow("3000 bytes") << 3000 << true << QList<int>{0, 1483, 2966} << QList<int>{49, 98, 100};
    }
    void upload()
    {
        QFETCH(int, size);
        QFETCH(bool, withOff);
        QFETCH(QList<int>, offsets);
        QFETCH(QList<int>, progress);
        const QByteArray image = randomImage(size);
        Rig rig(image);
        if (!withOff)
            rig.sim.addFault({Command::ImageUpload, SmpDeviceSimulator::OmitOff, 0, -1});
        QVERIFY(rig.updater->connect(rig.sim.portName()));
        QList<int> reported;
        QVERIFY(rig.updater->upload(rig.path, [&](int percent) { reported << percent; }));
        QCOMPARE(reported, progress);
        QCOMPARE(rig.sim.receivedImage(), image);
        QCOMPARE(rig.offsets(), offsets);
        const auto chunks = rig.sim.requests(Command::ImageUpload);
        for (int i = 0; i < chunks.size(); ++i) {
            // Numbering starts again at 0 for an upload, although the probe in connect() has
            // already used 0. The cast matches the 8-bit field, which wraps after 255.
            QCOMPARE(chunks[i].sequence, uint8_t(i));
            // Every chunk but the last has to be full. For 3000 bytes the last one starts at 2966
            // and holds 34.
            QCOMPARE(chunks[i].map.value(QStringLiteral("data")).toByteArray().size(),
                     std::min(1483, size - offsets[i]));
        }
        QCOMPARE(rig.sim.announcedLength(), qint64(size));
        QCOMPARE(rig.sim.protocolErrors(), QStringList());
    }

    // Each row makes the simulator answer with an unusual next offset. first counts upload
    // requests from 0, and count is the number of replies affected, with -1 for no end.
    // Undisturbed, the 5000 bytes go out at 0, 1483, 2966 and 4449.
    void steering_data()
    {
        QTest::addColumn<unsigned>("fault");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QList<int>>("offsets");
        QTest::addColumn<bool>("wholeImage");
        using S = SmpDeviceSimulator;
        QTest::newRow("back to 0") << unsigned(S::OffBack) << 1 << 1 << 0 << true
                                   << QList<int>{0, 1483, 0, 1483, 2966, 4449} << true;
        // first is 2, so the reply to the chunk at 2966 asks for 1483. The updater resends from
        // there and carries on as usual.
        QTest::newRow("back one chunk") << unsigned(S::OffBack) << 2 << 1 << 1483 << true
                                        << QList<int>{0, 1483, 2966, 1483, 2966, 4449} << true;
        // An offset equal to the image size ends the upload with success after one chunk. The
        // device then holds only part of the image, which is why wholeImage is a column separate
        // from ok.
        QTest::newRow("jump to the end") << unsigned(S::OffToEnd) << 0 << 1 << 0 << true << QList<int>{0} << false;
        QTest::newRow("stuck once") << unsigned(S::OffStuck) << 1 << 1 << 0 << true
                                    << QList<int>{0, 1483, 1483, 2966, 4449} << true;
        QTest::newRow("stuck twice") << unsigned(S::OffStuck) << 1 << 2 << 0 << true
                                     << QList<int>{0, 1483, 1483, 1483, 2966, 4449} << true;
        // Two replies in a row that do not move the offset are put up with, as the row above
        // shows. The third ends the upload, so the chunk at 1483 is sent three times in total.
        QTest::newRow("stuck for good") << unsigned(S::OffStuck) << 1 << -1 << 0 << false
                                        << QList<int>{0, 1483, 1483, 1483} << false;
        // An offset before the image must not be read from.
        QTest::newRow("negative off") << unsigned(S::OffBack) << 1 << 1 << -5 << false << QList<int>{0, 1483} << false;
        // Asking for 0 in answer to the chunk at 0 is no progress either, so the same limit of
        // three applies.
        QTest::newRow("back to 0 for good") << unsigned(S::OffBack) << 0 << -1 << 0 << false
                                            << QList<int>{0, 0, 0} << false;
        // The replies to requests 1 to 3 send the upload to 0, then to 1483, then to 0 again. Each
        // one changes the offset, so none counts as stuck. Eight chunks for an image of four still
        // stay within the overall limit that endlessRewinds() runs into.
        QTest::newRow("forth and back twice") << unsigned(S::Seesaw) << 1 << 3 << 0 << true
                                              << QList<int>{0, 1483, 0, 1483, 0, 1483, 2966, 4449} << true;
    }
    void steering()
    {
        QFETCH(unsigned, fault);
        QFETCH(int, first);
        QFETCH(int, count);
        QFETCH(int, value);
        QFETCH(bool, ok);
        QFETCH(QList<int>, offsets);
        QFETCH(bool, wholeImage);
        const QByteArray image = randomImage(5000);
        Rig rig(image);
        rig.sim.addFault({Command::ImageUpload, fault, first, count, value});
        QVERIFY(rig.updater->connect(rig.sim.portName()));
        // The empty callback is allowed: upload() also has to work when nobody wants progress.
        QCOMPARE(rig.updater->upload(rig.path, {}), ok);
        QCOMPARE(rig.offsets(), offsets);
        QCOMPARE(rig.sim.receivedImage() == image, wholeImage);
        // A chunk at offset 0 always announces the image again.
        for (const auto& r : rig.sim.requests(Command::ImageUpload))
            QCOMPARE(r.map.contains(QStringLiteral("len")), r.map.value(QStringLiteral("off")).toInteger() == 0);
        QCOMPARE(rig.sim.protocolErrors(), QStringList());
    }

    void failedUpdate_data()
    {
        QTest::addColumn<unsigned>("fault");
        QTest::addColumn<QByteArray>("body");  // the reply's payload under RawBody
        QTest::addColumn<QString>("verboseMessage");
        // Each failure hits the second chunk, hence the offset of 1483 in the messages. The
        // placeholder takes the code as text where it would not fit an int.
        const QString code = "McubootSerialUpdater: device returned error code %1 for upload packet at offset 1483";
        QTest::newRow("rc not 0") << unsigned(SmpDeviceSimulator::ErrorRc) << QByteArray() << code.arg(3);
        QTest::newRow("bad CRC") << unsigned(SmpDeviceSimulator::BadCrc) << QByteArray()
                                 << "McubootSerialUpdater: failed to parse response for upload packet at offset 1483";
        QTest::newRow("pulled out") << unsigned(SmpDeviceSimulator::PullOut) << QByteArray()
                                    << "McubootSerialUpdater: no response for upload packet at offset 1483";
        // A code the device wrote in a form wider or other than a 32-bit integer.
        const auto raw = unsigned(SmpDeviceSimulator::RawBody);
        QTest::newRow("rc 2^32") << raw << QByteArray::fromHex("a1627263 1b0000000100000000")
                                 << code.arg("4294967296");
        // A negative CBOR integer n is stored as -1 - n, so 3a 80 00 00 00 means -1 - 2147483648,
        // one below the smallest 32-bit value.
        QTest::newRow("rc -2^31-1") << raw << QByteArray::fromHex("a1627263 3a80000000") << code.arg("-2147483649");
        QTest::newRow("rc 2^64-1") << raw << QByteArray::fromHex("a1627263 1bffffffffffffffff")
                                   << code.arg("18446744073709551615");
        // This is the lowest integer CBOR can express and it fits no 64-bit type, yet the message
        // has to show it exactly.
        QTest::newRow("rc -2^64") << raw << QByteArray::fromHex("a1627263 3bffffffffffffffff")
                                  << code.arg("-18446744073709551616");
        QTest::newRow("rc tagged 0") << raw << QByteArray::fromHex("a1627263 c100") << code.arg("(not an integer)");
        QTest::newRow("rc as text") << raw << QByteArray::fromHex("a1627263 6130") << code.arg("(not an integer)");
        // The null is followed by "off" with 1483 (19 05 cb). A plausible offset must not make up
        // for an rc that is present but unusable.
        QTest::newRow("rc null") << raw << QByteArray::fromHex("bf627263 f6 636f6666 1905cb ff")
                                 << code.arg("(not an integer)");
        // The end marker stands where the value of "rc" belongs. Since the key was seen, the
        // message speaks of a bad code and not of a malformed reply.
        QTest::newRow("rc without value") << raw << QByteArray::fromHex("bf627263 ff") << code.arg("(not an integer)");
        // Bodies that cannot be read whole as a map may hide an "rc".
        const QString malformed = "McubootSerialUpdater: malformed reply for upload packet at offset 1483";
        QTest::newRow("bare integer") << raw << QByteArray::fromHex("00") << malformed;
        QTest::newRow("array") << raw << QByteArray::fromHex("82 627263 03") << malformed;
        // 1c is a reserved initial byte, so its length is unknown and decoding cannot get past it
        // to the "rc" behind.
        QTest::newRow("reserved item before rc") << raw << QByteArray::fromHex("bf 6178 1c 627263 00 ff") << malformed;
        QTest::newRow("map cut before rc") << raw << QByteArray::fromHex("a2 6178 00") << malformed;
        QTest::newRow("map cut after rc 0") << raw << QByteArray::fromHex("a2 627263 00 6178") << malformed;
        // bf opens a map of indefinite length, which is complete only with a closing ff. Without
        // it more pairs might have followed, so the rc of 0 is not accepted.
        QTest::newRow("no end marker after rc 0") << raw << QByteArray::fromHex("bf 627263 00") << malformed;
        QTest::newRow("chunked rc 3") << raw << QByteArray::fromHex("bf 7f61726163ff 03 ff") << code.arg(3);
    }
    void failedUpdate()
    {
        QFETCH(unsigned, fault);
        QFETCH(QByteArray, body);
        QFETCH(QString, verboseMessage);
        // The outcome must be the same in both modes; only the log differs, with one warning in
        // verbose mode and silence otherwise.
        for (const bool verbose : {false, true}) {
            Rig rig(randomImage(5000), verbose);
            rig.sim.addFault({Command::ImageUpload, fault, 1, 1, 3, body});
            QVERIFY(rig.updater->connect(rig.sim.portName()));
            QSignalSpy started(rig.updater.get(), &FirmwareUpdaterBase::UpdateStarted);
            QSignalSpy progress(rig.updater.get(), &FirmwareUpdaterBase::ProgressUpdate);
            // Capturing starts after connect(), which keeps the verbose output of the probe out of
            // the exact comparison at the end.
            MessageCapture messages;
            QCOMPARE(runUpdate(*rig.updater, 4000), std::optional<bool>(false));
            QCOMPARE(started.size(), 1);
            // Only the first chunk counts as progress: 1483 of 5000 bytes is 29 percent. The
            // request count of 2 shows that a failed chunk is not sent again.
            QCOMPARE(ints(progress), QList<int>{29});
            QCOMPARE(rig.sim.requests(Command::ImageUpload).size(), 2);
            // The pause gives a reset sent by mistake time to reach the simulator; checked at
            // once, the count could be 0 too early.
            QTest::qWait(50);
            QCOMPARE(rig.sim.requests(Command::Reset).size(), 0);
            QCOMPARE(MessageCapture::lines(), verbose ? QStringList{"warning: " + verboseMessage} : QStringList());
        }
    }

    // Well-formed maps that accept a chunk the device then asks for again.
    void acceptedUploadReplies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QList<int>>("offsets");
        // The altered reply to the chunk at 1483 names no offset, so the updater goes on to 2966
        // by itself. The simulator then asks for 1483, and the upload repeats from there.
        const QList<int> steered_back{0, 1483, 2966, 1483, 2966, 4449};
        QTest::newRow("map without rc") << QByteArray::fromHex("a1 6178 00") << steered_back;
        QTest::newRow("empty map") << QByteArray::fromHex("bfff") << steered_back;
        QTest::newRow("chunked rc 0") << QByteArray::fromHex("bf 7f61726163ff 00 ff") << steered_back;
        // "off" arrives in the pieces "o" and "ff" with the value 1483. If the split key were
        // overlooked, the updater would go on to 2966; reading it makes it resend 1483 at once.
        QTest::newRow("chunked off") << QByteArray::fromHex("bf 627263 00 7f616f626666ff 1905cb ff")
                                     << QList<int>{0, 1483, 1483, 2966, 4449};
    }
    void acceptedUploadReplies()
    {
        QFETCH(QByteArray, body);
        QFETCH(QList<int>, offsets);
        const QByteArray image = randomImage(5000);
        Rig rig(image);
        rig.sim.addFault({Command::ImageUpload, SmpDeviceSimulator::RawBody, 1, 1, 0, body});
        QVERIFY(rig.updater->connect(rig.sim.portName()));
        QCOMPARE(runUpdate(*rig.updater, 20000), std::optional<bool>(true));
        QCOMPARE(rig.offsets(), offsets);
        QCOMPARE(rig.sim.receivedImage(), image);
        QVERIFY(rig.sim.waitForRequests(Command::Reset, 1, std::chrono::seconds(2)));
        QCOMPARE(rig.sim.protocolErrors(), QStringList());
    }

    // The OTP read and the image erase judge their replies as the upload does;
    // their messages are shown without the verbose flag.
    void otpAndEraseReplies_data()
    {
        QTest::addColumn<bool>("erase");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");  // among the lines; none at all when empty
        const QString otp = "warning: McubootSerialUpdater::readOtpData: ";
        const QString erase = "warning: McubootSerialUpdater::eraseImage: ";
        // The data is there and readable, but the second announced pair is missing, so the value
        // is not used.
        QTest::newRow("OTP: data, map cut short") << false << QByteArray::fromHex("a2 6464617461 4105") << false
                                                  << otp + "malformed reply";
        QTest::newRow("OTP: bare bytes") << false << QByteArray::fromHex("4105") << false << otp + "malformed reply";
        // An rc of 5 is how the device says that the key does not exist. It is logged as a debug
        // line and not as a warning, and the split key must not hide it.
        QTest::newRow("OTP: chunked rc 5")
            << false << QByteArray::fromHex("bf 7f61726163ff 05 ff") << false
            << "debug: \"McubootSerialUpdater::readOtpData: key 0x1234711 not found in OTP\"";
        QTest::newRow("OTP: chunked data") << false << QByteArray::fromHex("bf 7f626461627461ff 4105 ff") << true << "";
        QTest::newRow("erase: bare integer 0") << true << QByteArray::fromHex("00") << false << erase + "malformed reply";
        QTest::newRow("erase: cut after rc 0") << true << QByteArray::fromHex("a2 627263 00 6178") << false
                                               << erase + "malformed reply";
        QTest::newRow("erase: chunked rc 3") << true << QByteArray::fromHex("bf 7f61726163ff 03 ff") << false
                                             << erase + "rc= 3";
        QTest::newRow("erase: chunked rc 0") << true << QByteArray::fromHex("bf 7f61726163ff 00 ff") << true
                                             << "debug: McubootSerialUpdater::eraseImage: success";
    }
    void otpAndEraseReplies()
    {
        QFETCH(bool, erase);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        Rig rig;
        // connect() sends neither an erase nor an OTP read, so index 0 is the request made below.
        rig.sim.addFault({erase ? Command::ImageErase : Command::OtpRead, SmpDeviceSimulator::RawBody, 0, 1, 0, body});
        QVERIFY(rig.updater->connect(rig.sim.portName()));
        MessageCapture messages;
        if (erase) {
            QCOMPARE(rig.updater->eraseImage(), ok);
            // The success line must appear exactly when the erase is accepted, so a refused erase
            // cannot leave it in the log.
            QCOMPARE(messages.contains("eraseImage: success"), ok);
        } else {
            const auto data = rig.updater->readOtpData(otp::kOtpKeyModelId);
            QCOMPARE(data, ok ? std::optional<QByteArray>(QByteArray("\x05")) : std::nullopt);
        }
        if (message.isEmpty())
            QCOMPARE(MessageCapture::lines(), QStringList());
        else
            QVERIFY2(messages.contains(message), qPrintable(MessageCapture::lines().join('\n')));
        QCOMPARE(rig.sim.protocolErrors(), QStringList());
    }

    // A device that sends the upload forth and back for ever: the update ends
    // in failure, soon and without the reset, though no reply in a row is stuck.
    void endlessRewinds()
    {
        Rig rig(randomImage(5000), true);
        rig.sim.addFault({Command::ImageUpload, SmpDeviceSimulator::Seesaw, 0, -1, 0});
        QVERIFY(rig.updater->connect(rig.sim.portName()));
        MessageCapture messages;
        QCOMPARE(runUpdate(*rig.updater, 20000), std::optional<bool>(false));
        // 5000 bytes make four chunks, and the test allows four times as many requests. Without an
        // overall limit this exchange would never end, since each reply moves the offset and the
        // count of stuck replies does not grow.
        const QList<int> offsets = rig.offsets();
        // Forth and back: every reply to the chunk at 1483 sends the upload to 0.
        QVERIFY(offsets.size() <= 4 * 4);
        for (int i = 0; i < offsets.size(); ++i)
            QCOMPARE(offsets[i], i % 2 ? 1483 : 0);
        QVERIFY2(messages.contains("warning: McubootSerialUpdater: upload does not complete within"),
                 qPrintable(MessageCapture::lines().join('\n')));
        QTest::qWait(50);
        QCOMPARE(rig.sim.requests(Command::Reset).size(), 0);
        QCOMPARE(rig.sim.protocolErrors(), QStringList());
    }

    void wholeUpdate()
    {
        // Five chunks, the last with 17 bytes. Of the 5949 bytes, 5932 are sent after the fourth,
        // which rounds down to 99 percent, so 100 is reported only at the real end.
        const QByteArray image = randomImage(4 * 1483 + 17);
        Rig rig(image);
        QSignalSpy status(rig.updater.get(), &FirmwareUpdaterBase::UpdateConnectionStatus);
        QSignalSpy finished(rig.updater.get(), &FirmwareUpdaterBase::UpdateFinished);
        QSignalSpy progress(rig.updater.get(), &FirmwareUpdaterBase::ProgressUpdate);
        rig.updater->onConnectToDevice(rig.sim.portName(), {5}, true);
        QCOMPARE(status.size(), 1);
        QCOMPARE(status[0][0].value<ConnectionStatus>(), Connected);
        rig.updater->onStartUpdate();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toBool(), true);
        QCOMPARE(ints(progress), (QList<int>{24, 49, 74, 99, 100}));
        QCOMPARE(rig.sim.receivedImage(), image);
        // The simulator may log the reset only after the slot has returned, so the test waits for
        // it before it indexes the request list.
        QVERIFY(rig.sim.waitForRequests(Command::Reset, 1, std::chrono::seconds(2)));
        // The reset takes the sequence number after the last chunk.
        QCOMPARE(rig.sim.requests(Command::Reset)[0].sequence, uint8_t(5));
        QCOMPARE(rig.sim.requests(Command::Reset)[0].body, QByteArray::fromHex("bfff"));
        QCOMPARE(rig.sim.resetCount(), 1);
        // The port stays open after the reset until the device goes away.
        QVERIFY(rig.updater->readImageState());
        // The counter runs on after the upload: chunks 0 to 4, the reset 5 and this request 6.
        QCOMPARE(rig.sim.requests(Command::ImageState).last().sequence, uint8_t(6));
        rig.updater->onDisconnectDevice();
        QCOMPARE(status.size(), 2);
        QCOMPARE(status[1][0].value<ConnectionStatus>(), Disconnected);
        QVERIFY(!rig.updater->readImageState());
        QCOMPARE(rig.sim.protocolErrors(), QStringList());
    }

    // Each ends in failure before anything is sent, with a warning and
    // without the reset.
    void imageFileProblems_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("warning");
        QTest::newRow("empty") << "empty" << "image file is empty";
        QTest::newRow("missing") << "missing" << "cannot open";
        QTest::newRow("2 GiB") << "2 GiB" << "image file too large";
        // Read first, it would not even fit in memory.
        QTest::newRow("1 TiB") << "1 TiB" << "image file too large";
        QTest::newRow("reads shorter than its size") << "short" << "image file could not be read whole";
    }
    void imageFileProblems()
    {
        QFETCH(QString, kind);
        QFETCH(QString, warning);
        // An empty image file is created for every row. It is used as it stands for "empty",
        // stretched for the two sizes, and passed over in favour of another path for the rest.
        Rig rig(QByteArray{});
        QString path = rig.path;
        if (kind == "missing") {
            path = rig.dir.filePath("missing.bin");
        } else if (kind.endsWith("iB")) {
            QFile sparse(path);
            QVERIFY(sparse.open(QIODevice::WriteOnly));
            // Resizing sets the length without writing data, so the file takes little real space
            // where the file system supports holes. 1 << 31 is one more than the largest signed
            // 32-bit integer.
            QVERIFY(sparse.resize(kind == "2 GiB" ? Q_INT64_C(1) << 31 : Q_INT64_C(1) << 40));
        } else if (kind == "short") {
            path = fileThatReadsShort();
            if (path.isEmpty())
                QSKIP("no file here reads shorter than its size");
        }
        // The image path is fixed at construction, so another path needs a new updater. The old
        // one has not been connected and can simply be replaced.
        rig.updater = std::make_unique<McubootSerialUpdater>(path, 921600, false, QString());
        QVERIFY(rig.updater->connect(rig.sim.portName()));
        QSignalSpy finished(rig.updater.get(), &FirmwareUpdaterBase::UpdateFinished);
        QSignalSpy progress(rig.updater.get(), &FirmwareUpdaterBase::ProgressUpdate);
        {
            MessageCapture messages;
            rig.updater->onStartUpdate();
            QCOMPARE(MessageCapture::lines(),
                     QStringList{"warning: McubootSerialUpdater: " + warning + " \"" + path + "\""});
        }
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toBool(), false);
        // Not even a first progress value may go out, since the file is checked before any chunk
        // is sent.
        QCOMPARE(progress.size(), 0);
        QTest::qWait(50);
        QCOMPARE(rig.sim.requests(Command::ImageUpload).size(), 0);
        QCOMPARE(rig.sim.requests(Command::Reset).size(), 0);
    }

    // Calls each operation on an updater that was never connected. They must fail at once and not
    // wait for a reply: the limit of 500 ms covers all five together.
    void withoutPort()
    {
        const QByteArray image = randomImage(10);
        Rig rig(image);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!rig.updater->upload(rig.path, {}));
        rig.updater->reset();
        QVERIFY(!rig.updater->readOtpData(otp::kOtpKeyModelId));
        QVERIFY(!rig.updater->eraseImage());
        QVERIFY(rig.updater->sendSmpCommand(0, 0, 0, {}).isEmpty());
        QVERIFY(clock.elapsed() < 500);
        QVERIFY(rig.sim.requests().isEmpty());
    }

    void eraseAndRawCommand()
    {
        Rig rig(randomImage(100));
        QVERIFY(rig.updater->connect(rig.sim.portName()));
        QVERIFY(rig.updater->upload(rig.path, {}));
        MessageCapture messages;
        QVERIFY(rig.updater->eraseImage());
        QCOMPARE(rig.sim.eraseCount(), 1);
        // The simulator keeps the length of the uploaded image and fills it with FF, the state of
        // erased flash, so 100 random bytes become 100 bytes of FF.
        QCOMPARE(rig.sim.receivedImage(), QByteArray(100, '\xFF'));
        QVERIFY(messages.contains("debug: --- SMP CBOR \"image-erase\" ---"));
        QVERIFY(messages.contains("debug: McubootSerialUpdater::eraseImage: success"));
        const QByteArray payload = rig.updater->sendSmpCommand(0, 9, 3, {});
        // The answer to this command carries an rc of 8. sendSmpCommand() does not judge it but
        // returns the payload, and the caller decodes it.
        QCOMPARE(McubootSerialUpdater::cborDecodeMapInt(payload, "rc"), std::optional<int32_t>(8));
        QVERIFY(messages.contains("debug: --- SMP CBOR \"raw-cmd g9/c3\" ---"));
        // An empty payload argument still goes out as an empty map, bf ff, and not as a request
        // without a body.
        QCOMPARE(rig.sim.requests().last().body, QByteArray::fromHex("bfff"));
        QCOMPARE(rig.sim.protocolErrors(), QStringList());
    }
};

// Provides a main() with an event loop but no GUI, so the tests run without a display. The moc
// output is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestMcubootSerialUpdater)
#include "tst_mcuboot_serial_updater.moc"
