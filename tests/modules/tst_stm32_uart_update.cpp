// The USART bootloader client's update: erase, write order, trailer,
// progress, retries and failures, against the simulated bootloader in
// process; the device's memory is compared with the image.
#include <QRegularExpression>
#include <QTest>

#include <future>

#include "stdout_capture.h"
#include "stm32_sim_rig.h"

using test_support::StdoutCapture;
using test_support::Stm32BootloaderConfig;
using test_support::Stm32BootloaderSim;
using test_support::Stm32Fault;
using test_support::Stm32SimRig;
using Stage = Stm32Fault::Stage;
using Kind = Stm32Fault::Kind;

// Table columns of these types travel through Qt's meta-type system in addColumn and QFETCH. The
// macro has to stand at global scope, so it comes before the unnamed namespace.
Q_DECLARE_METATYPE(Stm32BootloaderConfig)
Q_DECLARE_METATYPE(QList<Stm32Fault>)

namespace {

using namespace std::chrono_literals;

// Expected page numbers and write offsets in the tables count from this address, even when the
// image is programmed higher up.
constexpr std::uint32_t kFlash = 0x08000000;

// QByteArray::fromHex skips characters that are not hex digits, so a typing slip in a literal
// gives a shorter array and not an error.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// A made-up image that ends in 11 22 33 44 55 66 77 88.
QByteArray image(qsizetype size)
{
    // Leaving the bytes uninitialized is fine only because the loop below writes every one of
    // them.
    QByteArray bytes(size, Qt::Uninitialized);
    // The pattern starts 07 26 45. As 31 is odd, any 256 neighbouring bytes all differ, so data
    // shifted by less than 256 bytes does not match; after 256 bytes the pattern repeats.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 31 + 7) & 0xFF);
    // Images under 8 bytes, which the refusal rows use (4 and 0), keep the bare pattern, as they
    // have no room for the marked end.
    if (size >= 8)
        bytes.replace(size - 8, 8, hex("1122334455667788"));
    return bytes;
}

// What the device must hold: the image with the MCU id trailer.
QByteArray onDevice(QByteArray bytes, unsigned char mcu_id = 1)
{
    // Only the last four bytes change: 55 66 77 88 becomes 01 00 00 00, the id followed by three
    // zeros, while 11 22 33 44 stays. The image must have at least 4 bytes. The parameter is a
    // copy, so the caller's image remains what was handed to Update.
    bytes.replace(bytes.size() - 4, 4, QByteArray(1, char(mcu_id)) + QByteArray(3, '\0'));
    return bytes;
}

// The result is a view that owns nothing: the QByteArray must outlive it and stay unmodified
// during the update. The tests therefore keep each image in a named local.
std::span<const std::byte> span(const QByteArray& bytes)
{
    return {reinterpret_cast<const std::byte*>(bytes.constData()), std::size_t(bytes.size())};
}

// Gives each recorded write as "offset+length" in the order it was made, such as "512+80", so that
// one list comparison checks order, position and size together.
QStringList writesOf(const Stm32BootloaderSim& sim, std::uint32_t base)
{
    QStringList list;
    for (const auto& write : sim.writes())
        list << QStringLiteral("%1+%2").arg(write.address - base).arg(write.data.size());
    return list;
}

// Works on a copy and swaps only the command list, so page size and flash size stay those of the
// given product.
Stm32BootloaderConfig withCommands(Stm32BootloaderConfig config, const QByteArray& commands)
{
    config.commands = commands;
    return config;
}

// The full, ordered list of rig.lines entries after a successful update. It matches only if the
// lines recorded by ConnectDevice were cleared first.
const QStringList kAfterUpdate{"before", "boot 0", "reset 1", "after"};

}  // namespace

// QTest pairs each slot with the _data slot of the same name and runs it once for each row. Every
// run builds its own rig, so faults, recorded frames and flash content do not pass from one row to
// the next.
class TestStm32UartUpdate : public QObject {
    Q_OBJECT
private slots:
    // Each erase_frames value is the command and its complement, then the page list. Extended
    // Erase uses two-byte fields: 4100 bytes on 2 KiB pages need three pages, so 0002 (count less
    // one), 0000 0001 0002, then the XOR of those bytes, 01. Erase uses one-byte fields: 4096
    // bytes give 01, pages 00 01, XOR 00.
    void erasesWhatTheImageNeeds_data()
    {
        QTest::addColumn<Stm32BootloaderConfig>("config");
        QTest::addColumn<bool>("mass_erase");
        QTest::addColumn<int>("size");
        QTest::addColumn<uint>("address");
        QTest::addColumn<QByteArray>("erase_frames");  // empty: no erase at all

        const auto g4 = Stm32BootloaderConfig::forProduct(0x469);
        const auto g491 = Stm32BootloaderConfig::forProduct(0x479);
        const auto u5 = Stm32BootloaderConfig::forProduct(0x482);
        const auto ext = [](const char* list) { return hex("44bb") + hex(list); };
        const auto erase = [](const char* list) { return hex("43bc") + hex(list); };
        QTest::newRow("2 KiB pages, 4100 bytes") << g4 << false << 4100 << kFlash << ext("000200000001000201");
        QTest::newRow("2 KiB pages, 4096 bytes, Erase")
            << withCommands(g491, Stm32BootloaderConfig::commandsWithErase()) << false << 4096 << kFlash
            << erase("01000100");
        QTest::newRow("8 KiB pages, 8200 bytes") << u5 << false << 8200 << kFlash << ext("00010000000100");
        // Only the pages the image lands in, counted from the start of flash.
        QTest::newRow("written above flash start")
            << g4 << false << 4096 << kFlash + 0x10000 << ext("00010020002100");
        // 0x4000 / 2048 = 8, so the first page is 8, and 5000 bytes reach into three pages: 8, 9
        // and 10. The XOR 02^08^09^0a gives the closing 09.
        QTest::newRow("above a 16 KiB boot loader") << g4 << false << 5000 << kFlash + 0x4000
                                                    << ext("000200080009000a09");
        QTest::newRow("above a 16 KiB boot loader, Erase")
            << withCommands(g4, Stm32BootloaderConfig::commandsWithErase()) << false << 5000 << kFlash + 0x4000
            << erase("0208090a09");
        // The 32 bytes run from offset 0xFF0 to 0x100F and so touch pages 1 and 2. A page count
        // taken from the length alone would give one page and leave page 2 unerased.
        QTest::newRow("across a page boundary") << g4 << false << 32 << kFlash + 0xFF0 << ext("00010001000202");
        // Offset 0x7F000 is page 0xFE, and 4096 bytes end exactly with page 0xFF, so the range
        // check must accept an image that ends on the last byte of flash.
        QTest::newRow("up to the last byte of flash") << g4 << false << 4096 << 0x0807F000u << ext("000100fe00ff00");
        QTest::newRow("8 KiB pages, above flash start") << u5 << false << 8200 << kFlash + 0x4000
                                                        << ext("00010002000300");
        // When the device lists both commands, the client is expected to pick 0x43 over 0x44.
        QTest::newRow("both offered: Erase")
            << withCommands(g4, Stm32BootloaderConfig::commandsWithBothErases()) << false << 2048 << kFlash
            << erase("000000");
        // A mass erase sends a special code in place of the count and no page numbers: ffff for
        // Extended Erase, ff for Erase in the next row. The image size has no part in it.
        QTest::newRow("mass erase") << g4 << true << 4100 << kFlash << ext("ffff00");
        QTest::newRow("global erase") << withCommands(g4, Stm32BootloaderConfig::commandsWithErase()) << true << 4100
                                      << kFlash << erase("ff00");
        QTest::newRow("no erase offered") << withCommands(g4, Stm32BootloaderConfig::commandsWithoutErase()) << false
                                          << 4100 << kFlash << QByteArray();
    }
    void erasesWhatTheImageNeeds()
    {
        QFETCH(Stm32BootloaderConfig, config);
        QFETCH(bool, mass_erase);
        QFETCH(int, size);
        QFETCH(uint, address);
        QFETCH(QByteArray, erase_frames);

        Stm32SimRig rig(config, mass_erase);
        QVERIFY(rig.updater.ConnectDevice());
        // ConnectDevice has its own traffic and line changes. Both records are cleared after it so
        // that the checks below see what Update alone did.
        rig.driver.clearFrames();
        rig.lines.clear();
        const QByteArray bytes = image(size);
        StdoutCapture out;
        QVERIFY(rig.updater.Update(span(bytes), {}, address));
        const QByteArray printed = out.take();

        const QList<QByteArray> frames = rig.driver.frames();
        QCOMPARE(frames.value(0), hex("01fe"));  // Get Version first
        // Without an erase command the update still succeeds: it prints a notice and goes straight
        // from Get Version to Write Memory (31 ce).
        if (erase_frames.isEmpty()) {
            QCOMPARE(printed, QByteArray("\nNo erase methods"));
            QVERIFY(rig.sim.erases().isEmpty());
            QCOMPARE(frames.value(1), hex("31ce"));
        } else {
            QCOMPARE(printed, QByteArray());
            QCOMPARE(rig.sim.erases().size(), 1);
            // The erase goes out as two frames, the command pair and then the page list, so they
            // are joined before the comparison. value() yields an empty array if a frame is
            // absent, and the test then fails without an out-of-range access.
            QCOMPARE(frames.value(1) + frames.value(2), erase_frames);
        }
        QCOMPARE(rig.sim.memory(address, size), onDevice(bytes));
        QCOMPARE(rig.lines, kAfterUpdate);
    }

    // The body goes in frames of up to 256 bytes up to the last 16-byte
    // boundary before the trailer; the rest, with the trailer, goes last in
    // whole 16-byte units. Progress is 0 at the start and then after every
    // 8 KiB, as a share of all but the trailer.
    void writeOrderAndProgress_data()
    {
        // For 608 bytes the body without the 8-byte trailer is 600, and the last 16-byte boundary
        // in it is 592: frames of 256, 256 and 80, then 16 bytes with the trailer. For 10008 bytes
        // the body is 10000, and after 8 KiB progress is 8192 * 100 / 10000, cut down to 81. An
        // image with less than 8 KiB of body reports only the 0.
        QTest::addColumn<int>("size");
        QTest::addColumn<QStringList>("writes");  // empty: not listed here
        QTest::addColumn<QList<uint>>("progress");
        QTest::newRow("8 bytes: one unit with the trailer") << 8 << QStringList{"0+16"} << QList<uint>{0};
        QTest::newRow("608 bytes") << 608 << QStringList{"0+256", "256+256", "512+80", "592+16"} << QList<uint>{0};
        QTest::newRow("8192-byte body") << 8200 << QStringList{} << QList<uint>{0, 100};
        QTest::newRow("10000-byte body") << 10008 << QStringList{} << QList<uint>{0, 81};
    }
    void writeOrderAndProgress()
    {
        QFETCH(int, size);
        QFETCH(QStringList, writes);
        QFETCH(QList<uint>, progress);

        Stm32SimRig rig;
        QVERIFY(rig.updater.ConnectDevice());
        const QByteArray bytes = image(size);
        QList<uint> reported;
        // A failing QCOMPARE in here returns from the lambda only. The update runs on, but the
        // test is already marked as failed.
        QVERIFY(rig.updater.Update(span(bytes), [&](IFwUpdater::State state, unsigned percent) {
            QCOMPARE(state, IFwUpdater::State::Updating);
            reported << percent;
        }));
        QCOMPARE(reported, progress);
        const QStringList done = writesOf(rig.sim, kFlash);
        if (!writes.isEmpty())
            QCOMPARE(done, writes);
        // Checks the trailer by itself: its first word must arrive unchanged, and only the second
        // is replaced by the id.
        QCOMPARE(rig.sim.memory(kFlash + size - 8, 8), hex("1122334401000000"));
        QCOMPARE(rig.sim.memory(kFlash, size), onDevice(bytes));
    }

    // The chips program flash once per erase in units of 8 (0x469, 0x479) or
    // 16 bytes (0x482, which also takes only whole units): every length lands
    // whole, and the MCU-id word is written last, by the last write alone.
    void imageLandsWholeInUnits_data()
    {
        QTest::addColumn<Stm32BootloaderConfig>("config");
        QTest::addColumn<int>("size");
        const auto g4 = Stm32BootloaderConfig::forProduct(0x469);
        const auto g491 = Stm32BootloaderConfig::forProduct(0x479);
        const auto u5 = Stm32BootloaderConfig::forProduct(0x482);
        QTest::newRow("0x469, 1004 (a 1001-byte file)") << g4 << 1004;
        QTest::newRow("0x469, 20004 (a 20001-byte file)") << g4 << 20004;
        QTest::newRow("0x469, 20000") << g4 << 20000;
        QTest::newRow("0x479, 12") << g491 << 12;
        // These four lengths leave 0, 4, 8 and 12 over when divided by 16, which covers every
        // length that is a multiple of 4. For 20004 the body ends at 19996, so the last part
        // starts at 19984 and its 20 bytes are filled up to 32.
        for (const int size : {20000, 20004, 20008, 20012})
            QTest::addRow("0x482, %d", size) << u5 << size;
    }
    void imageLandsWholeInUnits()
    {
        QFETCH(Stm32BootloaderConfig, config);
        QFETCH(int, size);
        Stm32SimRig rig(config);
        QVERIFY(rig.updater.ConnectDevice());
        const QByteArray bytes = image(size);
        StdoutCapture out;
        QVERIFY(rig.updater.Update(span(bytes), {}));
        QCOMPARE(out.take(), QByteArray());
        QCOMPARE(rig.sim.memory(kFlash, size), onDevice(bytes));

        const auto writes = rig.sim.writes();
        // Address of the image's last four bytes, where the id goes; for 1004 bytes that is offset
        // 1000.
        const std::uint32_t id_word = kFlash + std::uint32_t(size) - 4;
        for (qsizetype i = 0; i < writes.size(); ++i) {
            const auto& write = writes[i];
            // The absolute address can be tested because the start of flash is itself a multiple
            // of 16.
            QVERIFY2(write.address % 16 == 0 && write.data.size() % 16 == 0,
                     qPrintable(QStringLiteral("%1+%2").arg(write.address - kFlash).arg(write.data.size())));
            // Looking at the word's first byte is enough: image lengths are multiples of 4 and
            // writes are whole 16-byte units, so the word cannot straddle two writes.
            const bool holds_id = write.address <= id_word && id_word < write.address + write.data.size();
            QCOMPARE(holds_id, i == writes.size() - 1);
        }
        // Past the image's end the last unit is filled as erased flash.
        const auto& last = writes.last();
        // For 1004 bytes the last write starts at 992, so the image ends 12 bytes into it and four
        // bytes of FF must follow. For 20000 bytes nothing is left over, and two empty arrays are
        // compared.
        QCOMPARE(last.data.mid(qsizetype(id_word + 4 - last.address)),
                 QByteArray(last.data.size() - qsizetype(id_word + 4 - last.address), char(0xFF)));
    }

    // An application above a boot loader of its own: the boot loader stays
    // whole, and the next update finds the application's pages erased again.
    void applicationAboveABootLoader_data()
    {
        QTest::addColumn<QByteArray>("commands");
        QTest::newRow("Extended Erase") << Stm32BootloaderConfig::commandsWithExtendedErase();
        QTest::newRow("Erase") << Stm32BootloaderConfig::commandsWithErase();
    }
    void applicationAboveABootLoader()
    {
        QFETCH(QByteArray, commands);
        constexpr std::uint32_t kApplication = kFlash + 0x4000;
        Stm32SimRig rig(withCommands(Stm32BootloaderConfig::forProduct(0x469), commands));
        // The 16 KiB fill pages 0 to 7 completely, so erasing or overwriting any of them by
        // mistake shows in the comparison after each update.
        const QByteArray boot_loader = image(0x4000);
        QVERIFY(rig.sim.setMemory(kFlash, boot_loader));
        QVERIFY(rig.updater.ConnectDevice());
        // Both updates run on the same rig, so the second one meets pages that are already
        // programmed. It must erase them again and also take one more page, as 7000 bytes need
        // four and 5000 only three.
        for (const int size : {5000, 7000}) {
            const QByteArray bytes = image(size);
            StdoutCapture out;
            QVERIFY(rig.updater.Update(span(bytes), {}, kApplication));
            QCOMPARE(out.take(), QByteArray());
            QCOMPARE(rig.sim.memory(kFlash, boot_loader.size()), boot_loader);
            QCOMPARE(rig.sim.memory(kApplication, size), onDevice(bytes));
        }
        // The simulator's erase list grows over both updates: one erase command each, and no page
        // below 8 in either.
        QCOMPARE(rig.sim.erases().size(), 2);
        QCOMPARE(rig.sim.erases().at(0).pages, (QList<std::uint16_t>{8, 9, 10}));
        QCOMPARE(rig.sim.erases().at(1).pages, (QList<std::uint16_t>{8, 9, 10, 11}));
    }

    // The progress callback runs while Update is under way, which makes it the place to see
    // whether the mutex is held. If the callback were not called, locked_elsewhere would stay
    // false and the test would fail.
    void updateHoldsTheCallersMutex()
    {
        Stm32SimRig rig;
        QVERIFY(rig.updater.ConnectDevice());
        const QByteArray bytes = image(16);
        bool locked_elsewhere = false;
        QVERIFY(rig.updater.Update(span(bytes), [&](IFwUpdater::State, unsigned) {
            // The attempt is made from another thread because a thread must not call try_lock on a
            // std::mutex it already owns. get() waits for the answer before the update goes on.
            locked_elsewhere = !std::async(std::launch::async, [&] {
                                    const bool got = rig.update_mutex.try_lock();
                                    // If the lock was obtained, it is released on the thread that
                                    // took it, so that a failing test does not leave the mutex
                                    // locked.
                                    if (got)
                                        rig.update_mutex.unlock();
                                    return got;
                                }).get();
        }));
        QVERIFY(locked_elsewhere);
        // Once Update has returned, the mutex must be free again.
        QVERIFY(rig.update_mutex.try_lock());
        rig.update_mutex.unlock();
    }

    // Each chunk gets ten retries, whichever of its three replies is refused.
    void writeRetries_data()
    {
        QTest::addColumn<QList<Stm32Fault>>("faults");
        QTest::addColumn<bool>("written");
        // Refuses `count` replies of the given stage of Write Memory (0x31) after letting `skip`
        // of them through.
        const auto nack = [](Stage stage, int count, int skip = 0) {
            return Stm32Fault{.kind = Kind::Nack, .command = 0x31, .stage = stage, .skip = skip, .count = count};
        };
        QTest::newRow("ten NACKs of the data") << QList<Stm32Fault>{nack(Stage::Final, 10)} << true;
        QTest::newRow("eleven NACKs of the data") << QList<Stm32Fault>{nack(Stage::Final, 11)} << false;
        // The three stages share one budget for a chunk: 4 + 3 + 3 = 10 refusals are still
        // survived, while 4 + 4 + 3 = 11 in the next row end the update.
        QTest::newRow("ten NACKs, mixed")
            << QList<Stm32Fault>{nack(Stage::Command, 4), nack(Stage::Address, 3), nack(Stage::Final, 3)} << true;
        QTest::newRow("eleven NACKs, mixed")
            << QList<Stm32Fault>{nack(Stage::Command, 4), nack(Stage::Address, 4), nack(Stage::Final, 3)} << false;
        // The count starts again with every chunk: ten for the first, ten
        // for the second (the 11th data reply is the first chunk's ACK).
        QTest::newRow("ten NACKs for each of two chunks")
            << QList<Stm32Fault>{nack(Stage::Final, 10), nack(Stage::Final, 10, 11)} << true;
    }
    void writeRetries()
    {
        QFETCH(QList<Stm32Fault>, faults);
        QFETCH(bool, written);
        Stm32SimRig rig;
        QVERIFY(rig.updater.ConnectDevice());
        for (const auto& fault : faults)
            rig.sim.addFault(fault);
        // 520 bytes have a body of 512, so there are two full 256-byte chunks before the last
        // part, as the row with two chunks needs.
        const QByteArray bytes = image(520);
        StdoutCapture out;
        QCOMPARE(rig.updater.Update(span(bytes), {}), written);
        const QByteArray printed = out.take();
        if (written) {
            QCOMPARE(printed, QByteArray());
            QCOMPARE(rig.sim.memory(kFlash, bytes.size()), onDevice(bytes));
        } else {
            // The eleventh refusal ends the update, and the message counts the ten retries. All
            // refusals fall on the first chunk, so the simulator has recorded no write at all.
            QVERIFY2(test_support::isStm32FailureText(printed, "10 NACKs received, command Write"), printed.constData());
            QVERIFY(rig.sim.writes().isEmpty());
        }
    }

    void updateFails_data()
    {
        QTest::addColumn<QList<Stm32Fault>>("faults");
        QTest::addColumn<QString>("message");
        // With skip = 1 the first chunk's data is acknowledged and the fault hits the second, so
        // the update breaks off with flash partly written.
        QTest::newRow("garbage for the data")
            << QList<Stm32Fault>{{.kind = Kind::Garbage, .command = 0x31, .stage = Stage::Final, .skip = 1}}
            << "Invalid ACK/NACK received 0xa5, command Write";
        QTest::newRow("no answer to the data")
            << QList<Stm32Fault>{{.kind = Kind::Silence, .command = 0x31, .stage = Stage::Final, .skip = 1}}
            << "receive timeout for 1 bytes, command Write";
        // To the client an unplugged device looks the same as a silent one, so both rows expect
        // the same timeout message.
        QTest::newRow("pulled out mid-write")
            << QList<Stm32Fault>{{.kind = Kind::PullOut, .command = 0x31, .stage = Stage::Final, .skip = 1}}
            << "receive timeout for 1 bytes, command Write";
        // A refused erase is reported as a plain NACK, unlike a refused write, whose message tells
        // of the ten retries used up.
        QTest::newRow("erase refused")
            << QList<Stm32Fault>{{.kind = Kind::Nack, .command = 0x44, .stage = Stage::Final}}
            << "NACK received, command Erase Ext";
        QTest::newRow("Get Version refused")
            << QList<Stm32Fault>{{.kind = Kind::Nack, .command = 0x01}} << "NACK received, command Get Ver Rops";
    }
    void updateFails()
    {
        QFETCH(QList<Stm32Fault>, faults);
        QFETCH(QString, message);
        Stm32SimRig rig;
        QVERIFY(rig.updater.ConnectDevice());
        // Cleared after connecting, so the empty list expected at the end speaks for Update alone.
        rig.lines.clear();
        for (const auto& fault : faults)
            rig.sim.addFault(fault);
        const QByteArray bytes = image(1024);
        StdoutCapture out;
        QVERIFY(!rig.updater.Update(span(bytes), {}));
        const QByteArray printed = out.take();
        QVERIFY2(test_support::isStm32FailureText(printed, message), printed.constData());
        QCOMPARE(rig.lines, QStringList());  // no after-update line sequence
    }

    // What no caller should send is refused before any byte goes out.
    void refusedBeforeAnyTraffic_data()
    {
        QTest::addColumn<Stm32BootloaderConfig>("config");
        QTest::addColumn<bool>("connect");
        QTest::addColumn<int>("size");
        QTest::addColumn<uint>("address");
        QTest::addColumn<QString>("message");
        const Stm32BootloaderConfig plain;
        const auto u5 = Stm32BootloaderConfig::forProduct(0x482);
        // 4 is a multiple of 4, so only the minimum length can refuse this image. The 10 bytes two
        // rows on are long enough and fail only for their uneven length.
        QTest::newRow("shorter than the trailer") << plain << true << 4 << kFlash << "image too short: 4 bytes";
        QTest::newRow("empty") << plain << true << 0 << kFlash << "image too short: 0 bytes";
        QTest::newRow("ragged length") << plain << true << 10 << kFlash
                                       << "image length not a multiple of 4: 10 bytes";
        QTest::newRow("not connected") << plain << false << 16 << kFlash << "no device identified";
        // 255 * 2048 + 4 bytes fit in flash but need 256 pages. Erase sends the count less one in
        // a single byte, which would be ff, the code for a global erase.
        QTest::newRow("256 pages for Erase")
            << withCommands(plain, Stm32BootloaderConfig::commandsWithErase()) << true << 255 * 2048 + 4 << kFlash
            << "Erase takes at most 255 pages, not 256";
        // The first arg() fills %1 with the size; the two-string arg() then fills %2 and %3 with
        // the start address and the last flash address, as eight hex digits.
        const QString outside("image of %1 bytes at 0x%2 does not lie inside flash 0x08000000 to 0x%3");
        QTest::newRow("address 0") << plain << true << 16 << 0u << outside.arg(16).arg("00000000", "0807ffff");
        QTest::newRow("below flash, reaching into it")
            << plain << true << 32 << kFlash - 16 << outside.arg(32).arg("07fffff0", "0807ffff");
        QTest::newRow("past the end of flash")
            << plain << true << 8192 << 0x0807F000u << outside.arg(8192).arg("0807f000", "0807ffff");
        QTest::newRow("past the end of 2 MiB") << u5 << true << 32 << 0x081FFFF0u
                                               << outside.arg(32).arg("081ffff0", "081fffff");
        // In 32 bits 0xFFFFFFF0 + 32 wraps to 0x10, which is below the end of flash, so a check of
        // the wrapped end alone would let this through.
        QTest::newRow("past 4 GiB") << plain << true << 32 << 0xFFFFFFF0u
                                    << outside.arg(32).arg("fffffff0", "0807ffff");
        // This is 65536 pages of 2 KiB: the number itself does not fit in 16 bits, and less one it
        // is ffff, the mass erase code of Extended Erase.
        QTest::newRow("128 MiB") << plain << true << 0x10000 * 2048 << kFlash
                                 << outside.arg(0x10000 * 2048).arg("08000000", "0807ffff");
        // The 16 bytes lie well inside flash, so the alignment rule alone refuses them.
        QTest::newRow("address not a multiple of 16")
            << plain << true << 16 << kFlash + 8 << "programming address 0x08000008 is not a multiple of 16";
    }
    void refusedBeforeAnyTraffic()
    {
        QFETCH(Stm32BootloaderConfig, config);
        QFETCH(bool, connect);
        QFETCH(int, size);
        QFETCH(uint, address);
        QFETCH(QString, message);
        Stm32SimRig rig(config);
        if (connect)
            QVERIFY(rig.updater.ConnectDevice());
        // Drops the frames exchanged while connecting; any frame found afterwards was sent by the
        // refused update.
        rig.driver.clearFrames();
        const QByteArray bytes = image(size);
        QList<uint> reported;
        StdoutCapture out;
        QVERIFY(!rig.updater.Update(span(bytes), [&](IFwUpdater::State, unsigned p) { reported << p; }, address));
        const QByteArray printed = out.take();
        QVERIFY2(test_support::isStm32FailureText(printed, message), printed.constData());
        QCOMPARE(rig.driver.frames(), QList<QByteArray>());
        // Not even the 0 that opens a normal update may be reported.
        QCOMPARE(reported, QList<uint>());
    }

    // A chip takes tens of milliseconds a page: the acknowledgement that ends
    // an erase is awaited 40 ms a page, and never less than 5 s.
    void eraseAcknowledgementWait_data()
    {
        // 250 pages are allowed 250 * 40 ms = 10 s, so an erase of 250 * 24 ms = 6 s passes, which
        // the 5 s minimum alone would not permit. Two pages work out at 80 ms, so the minimum
        // applies and 2.6 s passes. Four pages also get 5 s, and 4 * 1400 ms = 5.6 s is too long.
        QTest::addColumn<QByteArray>("commands");
        QTest::addColumn<int>("pages");
        QTest::addColumn<int>("msPerPage");
        QTest::addColumn<bool>("written");
        const QByteArray ext = Stm32BootloaderConfig::commandsWithExtendedErase();
        const QByteArray erase = Stm32BootloaderConfig::commandsWithErase();
        QTest::newRow("Extended Erase, 250 pages in 6 s") << ext << 250 << 24 << true;
        QTest::newRow("Erase, 2 pages in 2.6 s") << erase << 2 << 1300 << true;
        QTest::newRow("Extended Erase, 4 pages in 5.6 s") << ext << 4 << 1400 << false;
    }
    void eraseAcknowledgementWait()
    {
        QFETCH(QByteArray, commands);
        QFETCH(int, pages);
        QFETCH(int, msPerPage);
        QFETCH(bool, written);
        Stm32BootloaderConfig config = withCommands({}, commands);
        config.erase_time_per_page = std::chrono::milliseconds(msPerPage);
        Stm32SimRig rig(config);
        QVERIFY(rig.updater.ConnectDevice());
        // A whole number of 2 KiB pages, so the erase covers exactly `pages` of them.
        const QByteArray bytes = image(pages * 2048);
        StdoutCapture out;
        QCOMPARE(rig.updater.Update(span(bytes), {}), written);
        const QByteArray printed = out.take();
        if (written) {
            QCOMPARE(rig.sim.memory(kFlash, bytes.size()), onDevice(bytes));
        } else {
            // The command name can be fixed here because the one row that fails uses Extended
            // Erase.
            QVERIFY2(test_support::isStm32FailureText(printed, "receive timeout for 1 bytes, command Erase Ext"),
                     printed.constData());
        }
    }
};

// The test needs no display, so a QCoreApplication is enough. The class with Q_OBJECT is defined
// in a .cpp file, so the moc output has to be included below it.
QTEST_GUILESS_MAIN(TestStm32UartUpdate)
#include "tst_stm32_uart_update.moc"
