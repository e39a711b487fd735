/*
 * Checks the CBOR side of McubootSerialUpdater against hand-written byte sequences. The encoders
 * are compared byte by byte and at their exact buffer limits; the map lookups and the reply status
 * are run over well-formed, odd and damaged payloads from data tables. The debug dump writes
 * through Qt's logging, so a helper swaps in a message handler for the length of one call and
 * compares the collected lines. The last test goes the other way round: it builds three complete
 * request lines and has a separate Python program decode them, so a mistake shared by encoder and
 * decoder here would still show.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include <vector>

#include "mcuboot_serial_updater.h"
#include "support_paths.h"

namespace {

// Qt's message handler is a plain function pointer with no user argument, so the collected lines
// have to live in a variable at file scope.
QStringList captured;

// Severity and source context are dropped, so the tests pin the text and order of the messages but
// not their log level.
void capture(QtMsgType, const QMessageLogContext&, const QString& message) { captured << message; }

// Runs one dump with the handler swapped and returns the lines it logged. The handler is
// process-wide, so the previous one must go back before the caller's QCOMPARE runs, or the test's
// own messages would end up in the list.
QStringList dumpLines(const QByteArray& payload, const QString& label)
{
    // Without this a second dump in the same test would be compared together with the lines of the
    // first.
    captured.clear();
    const auto previous = qInstallMessageHandler(capture);
    McubootSerialUpdater::dumpCbor(payload, label);
    qInstallMessageHandler(previous);
    return captured;
}

// Encodes into a scratch buffer of the given room and returns the bytes used. A negative result
// becomes the text "-1"; its first byte is 2d while an encoded body starts with bf, so the two
// can't be confused. The default room exceeds the largest body tested here, 1514 bytes.
QByteArray encodeChunk(const QByteArray& chunk, uint32_t offset, uint32_t size, bool first, size_t room = 2048)
{
    std::vector<uint8_t> buffer(room);
    const int n = McubootSerialUpdater::cborEncodeUploadChunk(buffer.data(), buffer.size(),
                                                              reinterpret_cast<const uint8_t*>(chunk.constData()),
                                                              size_t(chunk.size()), offset, size, first);
    return n < 0 ? QByteArray("-1") : QByteArray(reinterpret_cast<const char*>(buffer.data()), n);
}

// fromHex skips characters that are not hex digits, so the tables can use spaces to set items
// apart: "bf 627263 00 ff" is map start, key "rc", 0, end.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

}  // namespace

// QtTest runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot it is named after, which then runs once per row.
class TestSmpCbor : public QObject {
    Q_OBJECT

private slots:
    void uploadChunks()
    {
        // bf opens a map of open length and ff closes it. In between, 64 64617461 is the key
        // "data" with 43 for three bytes, then "off" 0, "len" 3 and "image" 0. The order of the
        // keys is pinned as well.
        QCOMPARE(encodeChunk(hex("010203"), 0, 3, true).toHex(' '),
                 QByteArray("bf 64 64 61 74 61 43 01 02 03 63 6f 66 66 00 63 6c 65 6e 03 65 69 6d 61 67 65 00 ff"));
        // A later chunk carries neither "len" nor "image", so the size passed in leaves no trace.
        // Offset 1483 is 0x05cb and needs the two-byte form 19 05 cb.
        QCOMPARE(encodeChunk(hex("aa"), 1483, 1484, false).toHex(' '),
                 QByteArray("bf 64 64 61 74 61 41 aa 63 6f 66 66 19 05 cb ff"));
        // The largest bodies, against the buffer the back-end gives them.
        const QByteArray full(1483, '\x5a');
        // The sum is 1 for bf, 5 for the key "data", 3 for its length head, 1483 of data, 5 for
        // "off" 0, 4 + 5 for "len" in four-byte form, 7 for "image" 0 and 1 for ff: 1514.
        QCOMPARE(encodeChunk(full, 0, 0x10000000, true).size(), 1514);
        // Here the offset takes the four-byte form: 1 + 5 + 3 + 1483 + 4 + 5 + 1 = 1502. Without
        // "len" and "image" a later chunk stays below the first one in size.
        QCOMPARE(encodeChunk(full, 0x10000000, 0x20000000, false).size(), 1502);
        // One byte short must be refused as a whole, and the next line shows that an exact fit is
        // accepted. Together they pin the limit check, closing ff included.
        QCOMPARE(encodeChunk(full, 0, 0x10000000, true, 1513), QByteArray("-1"));
        QCOMPARE(encodeChunk(full, 0, 0x10000000, true, 1514).size(), 1514);
    }

    void smallBodies()
    {
        // The 0xEE fill makes a write beyond the stated room visible.
        uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        QCOMPARE(McubootSerialUpdater::cborEncodeEmptyMap(buffer, 1), -1);
        // The call above was told it had one byte, so the second must still hold the fill value
        // even though the encoder failed.
        QCOMPARE(buffer[1], uint8_t(0xEE));
        QCOMPARE(McubootSerialUpdater::cborEncodeEmptyMap(buffer, 2), 2);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(buffer), 2).toHex(' '), QByteArray("bf ff"));
        // Seven bytes: bf, 61 64 for the key "d", 62 68 69 for the text "hi", and ff. Six bytes of
        // room, tried below, can't hold the end marker.
        QCOMPARE(McubootSerialUpdater::cborEncodeEchoRequest(buffer, 8, "hi", 2), 7);
        QCOMPARE(QByteArray(reinterpret_cast<char*>(buffer), 7).toHex(' '), QByteArray("bf 61 64 62 68 69 ff"));
        QCOMPARE(McubootSerialUpdater::cborEncodeEchoRequest(buffer, 6, "hi", 2), -1);
    }

    void intLookup_data()
    {
        // Where present is false the value column is a filler and is not compared.
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<int>("value");
        QTest::addColumn<bool>("present");
        QTest::newRow("rc 0") << hex("bf 627263 00 ff") << QByteArray("rc") << 0 << true;
        QTest::newRow("definite map") << hex("a2 627263 05 636f6666 1905cb") << QByteArray("off") << 1483 << true;
        QTest::newRow("indefinite map") << hex("bf 627263 05 636f6666 1905cb ff") << QByteArray("off") << 1483 << true;
        // 61 30 is the one-character text "0", not the integer; a text value must not be
        // converted.
        QTest::newRow("rc as text 0") << hex("bf 627263 6130 ff") << QByteArray("rc") << 0 << false;
        QTest::newRow("first of two") << hex("bf 627263 01 627263 02 ff") << QByteArray("rc") << 1 << true;
        QTest::newRow("capital key") << hex("bf 625243 01 ff") << QByteArray("rc") << 0 << false;
        // The pair 1: [1, 2, 3] has to be stepped over as a whole. If the walk lost count inside
        // the array, it would take a value for a key and miss "rc".
        QTest::newRow("integer key first") << hex("bf 01 83010203 627263 05 ff") << QByteArray("rc") << 5 << true;
        // The inner map holds "rc" 1, the outer one "rc" 2. Keys are matched at the top level, so
        // the answer is 2; the next row has the inner one alone and finds nothing.
        QTest::newRow("nested value skipped") << hex("bf 6178 bf627263 01ff 627263 02 ff") << QByteArray("rc") << 2 << true;
        QTest::newRow("nested only") << hex("bf 6178 bf627263 01ff ff") << QByteArray("rc") << 0 << false;
        // "rcx" starts with "rc", so a comparison limited to the wanted key's length would wrongly
        // match.
        QTest::newRow("longer key") << hex("bf 63726378 01 ff") << QByteArray("rc") << 0 << false;
        QTest::newRow("negative") << hex("bf 627263 20 ff") << QByteArray("rc") << -1 << true;
        // A negative integer is stored as -1 - n. With n = 0x7fffffff this gives -2147483648, the
        // lowest value an int holds.
        QTest::newRow("int32 min") << hex("bf 627263 3a7fffffff ff") << QByteArray("rc") << INT_MIN << true;
        QTest::newRow("int32 max") << hex("bf 627263 1a7fffffff ff") << QByteArray("rc") << INT_MAX << true;
        // 0x80000000 is 2147483648, one above the int range. The lookup reports nothing instead of
        // a wrapped negative number; the row below does the same for -2147483649.
        QTest::newRow("beyond int32") << hex("bf 627263 1a80000000 ff") << QByteArray("rc") << 0 << false;
        QTest::newRow("below int32") << hex("bf 627263 3a80000000 ff") << QByteArray("rc") << 0 << false;
        QTest::newRow("empty payload") << QByteArray() << QByteArray("rc") << 0 << false;
        QTest::newRow("empty map") << hex("bfff") << QByteArray("rc") << 0 << false;
        QTest::newRow("array") << hex("82 627263 00") << QByteArray("rc") << 0 << false;
        // The payload ends right after the key, so there is a name but no value to return.
        QTest::newRow("cut after key") << hex("bf 6178 01 627263") << QByteArray("rc") << 0 << false;
        // 1c uses a reserved length code, so where that item ends can't be known and the "rc" 0
        // behind it must not be trusted.
        QTest::newRow("garbage before") << hex("bf 6178 1c 627263 00 ff") << QByteArray("rc") << 0 << false;
    }
    void intLookup()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, key);
        QFETCH(int, value);
        QFETCH(bool, present);
        const auto found = McubootSerialUpdater::cborDecodeMapInt(payload, key.constData());
        QCOMPARE(found.has_value(), present);
        if (present)
            QCOMPARE(*found, value);
    }

    // A status code is present whenever its key is: only its absence and the
    // integer 0 may read as success.
    void codeLookup_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("present");
        // An invalid QVariant here means the key is there but its value does not fit or is no
        // integer. decimal then still gives the full number, or stays empty if there is no integer
        // at all.
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("decimal");
        const QVariant none;
        QTest::newRow("absent") << hex("bf 636f6666 00 ff") << false << none << "";
        QTest::newRow("0") << hex("bf 627263 00 ff") << true << QVariant(0) << "0";
        // Zero written in eight bytes instead of one is still zero; the width of the encoding must
        // not matter.
        QTest::newRow("0 in long form") << hex("a1 627263 1b0000000000000000") << true << QVariant(0) << "0";
        QTest::newRow("-1") << hex("a1 627263 20") << true << QVariant(-1) << "-1";
        // The low 32 bits of 2^32 are all zero, so cutting the value down to an int would turn an
        // error code into success.
        QTest::newRow("2^32") << hex("a1 627263 1b0000000100000000") << true << none << "4294967296";
        QTest::newRow("-2^31-1") << hex("a1 627263 3a80000000") << true << none << "-2147483649";
        QTest::newRow("2^64-1") << hex("a1 627263 1bffffffffffffffff") << true << none << "18446744073709551615";
        // -1 - (2^64 - 1) is -2^64, which no 64-bit type can hold, so the decimal text needs
        // handling of its own.
        QTest::newRow("-2^64") << hex("a1 627263 3bffffffffffffffff") << true << none << "-18446744073709551616";
        // c1 puts a tag in front of the 0. A tagged number is not taken as an integer, so the code
        // counts as present but unreadable.
        QTest::newRow("tagged 0") << hex("a1 627263 c100") << true << none << "";
        QTest::newRow("text") << hex("a1 627263 6130") << true << none << "";
        QTest::newRow("no value") << hex("bf 627263 ff") << true << none << "";
        // The first "rc" decides even though it does not fit an int; the plain 0 after it must not
        // replace it.
        QTest::newRow("first of two") << hex("bf 627263 1b0000000100000000 627263 00 ff") << true << none
                                      << "4294967296";
        QTest::newRow("only in a nested map") << hex("bf 6178 bf627263 01ff ff") << false << none << "";
        // ba80000000 announces 2^31 pairs. The walk can't get past such a map, so the "rc" after
        // it stays unseen and the key counts as absent.
        QTest::newRow("behind a refused map") << hex("a2 6178 ba80000000 627263 01") << false << none << "";
    }
    void codeLookup()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, present);
        QFETCH(QVariant, value);
        QFETCH(QString, decimal);
        const auto found = McubootSerialUpdater::cborDecodeMapCode(payload, "rc");
        QCOMPARE(found.has_value(), present);
        // Everything below dereferences found, so rows without the key end here.
        if (!present)
            return;
        QCOMPARE(found->value ? QVariant(*found->value) : QVariant(), value);
        QCOMPARE(found->decimal, decimal);
    }

    void bytesLookup_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("present");
        QTest::addColumn<QByteArray>("value");
        // The last data byte is ff. Inside a byte string of known length it is content, not the
        // end marker of the map.
        QTest::newRow("bytes") << hex("bf 627263 00 6464617461 430102ff ff") << true << hex("0102ff");
        // 40 is a byte string of length zero: present and empty, which is different from absent.
        QTest::newRow("empty bytes") << hex("a1 6464617461 40") << true << QByteArray();
        QTest::newRow("text") << hex("a1 6464617461 6141") << false << QByteArray();
        // 5f starts a byte string sent in chunks. As a value that form is refused, unlike chunked
        // text keys, which are joined.
        QTest::newRow("chunked bytes") << hex("a1 6464617461 5f4101ff") << false << QByteArray();
        // 45 promises five bytes and one follows; the partial data is not handed out.
        QTest::newRow("cut short") << hex("a1 6464617461 4501") << false << QByteArray();
    }
    void bytesLookup()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, present);
        QFETCH(QByteArray, value);
        const auto found = McubootSerialUpdater::cborDecodeMapBstr(payload, "data");
        QCOMPARE(found.has_value(), present);
        if (present)
            QCOMPARE(*found, value);
    }

    // A text key written in chunks is the same name as one written whole, for
    // every lookup.
    void chunkedKeys_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QVariant>("value");
        const QVariant absent;
        // 7f opens a chunked text, 61 72 and 61 63 are the chunks "r" and "c", and ff ends it,
        // which together is "rc".
        QTest::newRow("rc") << hex("bf 7f61726163ff 03 ff") << QByteArray("rc") << QVariant(3);
        QTest::newRow("rc in one chunk") << hex("a1 7f627263ff 00") << QByteArray("rc") << QVariant(0);
        // 60 is a chunk of length zero. It may stand before, between and after the others without
        // changing the name.
        QTest::newRow("rc with empty chunks") << hex("bf 7f60617260616360ff 07 ff") << QByteArray("rc") << QVariant(7);
        QTest::newRow("off") << hex("bf 627263 00 7f616f626666ff 1905cb ff") << QByteArray("off") << QVariant(1483);
        QTest::newRow("data") << hex("bf 7f626461627461ff 420a0b ff") << QByteArray("data") << QVariant(hex("0a0b"));
        QTest::newRow("chunked before whole") << hex("bf 7f61726163ff 01 627263 02 ff") << QByteArray("rc")
                                              << QVariant(1);
        QTest::newRow("other name passed over") << hex("bf 7f61726178ff 01 627263 02 ff") << QByteArray("rc")
                                                << QVariant(2);
        // The chunks are "r", "c" and "cxx". After two of them the name equals "rc", so a match
        // may not be declared before the end marker.
        QTest::newRow("longer name") << hex("bf 7f6172616363637878ff 01 ff") << QByteArray("rc") << absent;
        QTest::newRow("prefix only") << hex("bf 7f6172ff 01 ff") << QByteArray("rc") << absent;
        QTest::newRow("capital letters") << hex("bf 7f61526143ff 01 ff") << QByteArray("rc") << absent;
        // 41 63 is a byte string, which CBOR does not allow as a chunk of a text, so this is no
        // "rc" although the letters fit.
        QTest::newRow("bytes chunk inside") << hex("bf 7f61724163ff 01 ff") << QByteArray("rc") << absent;
        QTest::newRow("cut short") << hex("bf 7f6172") << QByteArray("rc") << absent;
    }
    void chunkedKeys()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QByteArray, key);
        QFETCH(QVariant, value);
        // "data" holds bytes and goes through the byte lookup; the remaining keys hold integers.
        if (key == "data") {
            const auto found = McubootSerialUpdater::cborDecodeMapBstr(payload, key.constData());
            QCOMPARE(found ? QVariant(*found) : QVariant(), value);
            return;
        }
        const auto found = McubootSerialUpdater::cborDecodeMapInt(payload, key.constData());
        QCOMPARE(found ? QVariant(*found) : QVariant(), value);
        // "rc" can be read in three ways: as an int, as a code and as part of the status. All
        // three must agree on the key, or a reply could fail in one place and pass in another.
        if (key == "rc") {
            const auto code = McubootSerialUpdater::cborDecodeMapCode(payload, "rc");
            QCOMPARE(code && code->value ? QVariant(*code->value) : QVariant(), value);
            const auto status = McubootSerialUpdater::cborDecodeStatus(payload);
            QCOMPARE(status.rc && status.rc->value ? QVariant(*status.rc->value) : QVariant(), value);
        }
    }

    // How a reply is judged: only a map read to its end may count as success,
    // whatever its "rc" says.
    void replyStatus_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("wellFormed");
        QTest::addColumn<QString>("rc");  // decimal; "-" absent, "?" present but not an integer
        QTest::newRow("rc 0") << hex("a1 627263 00") << true << "0";
        QTest::newRow("no rc") << hex("a1 6178 00") << true << "-";
        QTest::newRow("empty map") << hex("bfff") << true << "-";
        QTest::newRow("image list") << hex("bf 66696d61676573 81 a1 64736c6f74 00 ff") << true << "-";
        // A repeated key is not a format error here: the map is still well formed and the first
        // value stands.
        QTest::newRow("first rc counts") << hex("bf 627263 00 627263 05 ff") << true << "0";
        QTest::newRow("chunked rc") << hex("bf 7f61726163ff 03 ff") << true << "3";
        QTest::newRow("rc 2^32") << hex("a1 627263 1b0000000100000000") << true << "4294967296";
        QTest::newRow("rc tagged") << hex("a1 627263 c100") << true << "?";
        // Beyond the map lies what the frame carries after it; the map is whole.
        QTest::newRow("bytes after the map") << hex("a1 627263 00 c4b7") << true << "0";
        QTest::newRow("empty body") << QByteArray() << false << "-";
        QTest::newRow("bare integer") << hex("00") << false << "-";
        QTest::newRow("array") << hex("82 627263 00") << false << "-";
        QTest::newRow("text") << hex("627263") << false << "-";
        QTest::newRow("reserved item before rc") << hex("bf 6178 1c 627263 00 ff") << false << "-";
        // Both fields matter: "rc" was read as 0 before the reserved 1e broke the map. Code that
        // looked at rc alone would take this reply for success.
        QTest::newRow("reserved item after rc") << hex("bf 627263 00 6178 1e ff") << false << "0";
        QTest::newRow("reserved key") << hex("bf 1d 00 627263 00 ff") << false << "-";
        // a2 promises two pairs and one is there, so the map is cut even though each byte present
        // is valid.
        QTest::newRow("cut before rc") << hex("a2 6178 00") << false << "-";
        QTest::newRow("cut after rc 0") << hex("a2 627263 00 6178") << false << "0";
        // A map opened with bf is complete only with its ff; running out of bytes is not an end.
        QTest::newRow("no end marker") << hex("bf 627263 00") << false << "0";
        QTest::newRow("value cut short after rc") << hex("a2 627263 00 6178 4301") << false << "0";
        QTest::newRow("refused map after rc") << hex("a2 627263 01 6178 ba80000000") << false << "1";
        // ff stands where the value should be. The key was seen, so rc is present without a
        // number, and the map is not well formed.
        QTest::newRow("rc without value") << hex("bf 627263 ff") << false << "?";
    }
    void replyStatus()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, wellFormed);
        QFETCH(QString, rc);
        const auto status = McubootSerialUpdater::cborDecodeStatus(payload);
        QCOMPARE(status.well_formed, wellFormed);
        // Folds the optional into one string: "-" without a key, "?" for a key with an empty
        // decimal, otherwise the number.
        const QString found = !status.rc ? "-" : status.rc->decimal.isEmpty() ? "?" : status.rc->decimal;
        QCOMPARE(found, rc);
    }

    void dumpExample()
    {
        const QStringList expected{
            "--- SMP CBOR \"image-state\" ---", "   {", "    rc:  0", "   }", "--- end SMP CBOR \"image-state\" ---"};
        // Both ways of writing the map, open length here and a fixed count of one below, must
        // print the same. An empty payload leaves just the header and end lines.
        QCOMPARE(dumpLines(hex("bf 627263 00 ff"), "image-state"), expected);
        QCOMPARE(dumpLines(hex("a1 627263 00"), "image-state"), expected);
        QCOMPARE(dumpLines(QByteArray(), "x"), (QStringList{"--- SMP CBOR \"x\" ---", "--- end SMP CBOR \"x\" ---"}));
    }

    void dumpItems()
    {
        // {"d": h'0a0b', "t": "ok", "b": true, 7: [-3, 1.5, null], "big": 2^32}
        const QStringList lines =
            dumpLines(hex("bf 6164 420a0b 6174 626f6b 6162 f5 07 8322f93e00f6 63626967 1b0000000100000000 ff"), "l");
        // Each line repeats the path to its item, so an array element carries the key and its
        // index. The integer key 7 is not text and prints as <?>. The half float f9 3e00, null,
        // and 2^32, which is beyond int, print as <unknown>, and the listing carries on after
        // them.
        const QStringList expected{"--- SMP CBOR \"l\" ---",
                                   "   {",
                                   "    d:  bstr[ 2 ]  0a 0b",
                                   "    t:  \" ok \"",
                                   "    b:  true",
                                   "    <?>:  [",
                                   "    <?>:   [0]  -3",
                                   "    <?>:   [1]  <unknown>",
                                   "    <?>:   [2]  <unknown>",
                                   "    <?>:  ]",
                                   "    big:  <unknown>",
                                   "   }",
                                   "--- end SMP CBOR \"l\" ---"};
        QCOMPARE(lines, expected);
    }

    // Damage must not break the shape of the dump: containers already opened are closed and the
    // end line still comes. The cut array below prints its one element and closes without an error
    // line.
    void dumpMalformed()
    {
        // An array that promises three elements and holds one.
        QCOMPARE(dumpLines(hex("a1 6161 8301"), "cut"),
                 (QStringList{"--- SMP CBOR \"cut\" ---", "   {", "    a:  [", "    a:   [0]  1", "    a:  ]", "   }",
                              "--- end SMP CBOR \"cut\" ---"}));
        // The image list (map, array, map) is shown whole; a container one level
        // deeper is not opened and the listing goes on after it.
        QCOMPARE(dumpLines(hex("bf 6161 81 a2 6162 81 01 6163 02 617a 03 ff"), "deep"),
                 (QStringList{"--- SMP CBOR \"deep\" ---", "   {", "    a:  [", "    a:   [0]  {",
                              "    a:   [0]   b:  [", "    a:   [0]   b:    <array decode error>",
                              "    a:   [0]   b:  ]", "    a:   [0]   c:  2", "    a:   [0]  }", "    a:  ]",
                              "    z:  3", "   }", "--- end SMP CBOR \"deep\" ---"}));
        // A reserved code as the very first byte leaves nothing to open, so the error line stands
        // alone.
        QCOMPARE(dumpLines(hex("1c"), "bad"),
                 (QStringList{"--- SMP CBOR \"bad\" ---", "   <decode error>", "--- end SMP CBOR \"bad\" ---"}));
    }

    // Bodies a device may send that are malformed or merely unusual: what the
    // lookups find and what the dump prints (between its header and end lines).
    void unusualBodies_data()
    {
        QTest::addColumn<QByteArray>("payload");
        // An invalid QVariant in rc or data means the lookup must find nothing. The three
        // expectations are independent, because the dump may stop earlier than the lookups do.
        QTest::addColumn<QVariant>("rc");
        QTest::addColumn<QVariant>("data");
        QTest::addColumn<QStringList>("dump");
        const QVariant absent;
        QTest::newRow("tagged value") << hex("a2 6178 c105 627263 03") << QVariant(3) << absent
                                      << QStringList{"   {", "    x:  <unknown>", "    rc:  3", "   }"};
        // Tags sit on an array element, inside a nested map and on "data" itself. The walk passes
        // the first two and still finds "rc" 7, but the tagged byte string is not returned as
        // data.
        QTest::newRow("tags deep in a value")
            << hex("a3 6178 81 c1 c2 a1 6161 c3 01 627263 07 6464617461 d818 4101") << QVariant(7) << absent
            << QStringList{"   {", "    x:  [", "    x:   [0]  <unknown>", "    x:  ]", "    rc:  7",
                           "    data:  <unknown>", "   }"};
        // The chunked "rc" is the first key of that name; the tagged one is no text.
        QTest::newRow("keys of every kind") << hex("a7 01 00 41ff 00 80 00 a0 00 c1627263 00 7f61726163ff 00 627263 09")
                                            << QVariant(0) << absent
                                            << QStringList{"   {", "    <?>:  0", "    <?>:  0", "    <?>:  0", "    <?>:  0",
                                                           "    <?>:  0", "    <?>:  0", "    rc:  9", "   }"};
        // Qt's decoder refuses such text, so the dump ends at it.
        QTest::newRow("key not UTF-8") << hex("a2 61ff 00 627263 07") << QVariant(7) << absent
                                       << QStringList{"   {", "   }"};
        // 61 ff is a text of one byte that is not UTF-8. The lookups step over it by length and
        // find both keys; the dump stops after closing what it had opened.
        QTest::newRow("text not UTF-8 in a value")
            << hex("a3 6178 8161ff 627263 07 6464617461 4101") << QVariant(7) << QVariant(hex("01"))
            << QStringList{"   {", "    x:  [", "    x:   [0]  <decode error>", "    x:  ]", "   }"};
        QTest::newRow("-2^64") << hex("a1 627263 3bffffffffffffffff") << absent << absent
                               << QStringList{"   {", "    rc:  <unknown>", "   }"};
        QTest::newRow("2^64-1") << hex("a1 627263 1bffffffffffffffff") << absent << absent
                                << QStringList{"   {", "    rc:  <unknown>", "   }"};
        // -1 - 0xffffffff is -2^32, whose low 32 bits are zero. Cut down to an int it would read
        // as "rc" 0.
        QTest::newRow("-2^32") << hex("a1 627263 3affffffff") << absent << absent
                               << QStringList{"   {", "    rc:  <unknown>", "   }"};
        // 5000 arrays of one element each, nested in one another. The dump opens the map and two
        // arrays and marks the third array as an error, yet both dump and lookup get past the
        // whole pile to "rc" 5.
        QTest::newRow("deep nesting") << hex("a2 6178") + QByteArray(5000, '\x81') + hex("00 627263 05") << QVariant(5)
                                      << absent
                                      << QStringList{"   {", "    x:  [", "    x:   [0]  [",
                                                     "    x:   [0]   [0]  [", "    x:   [0]   [0]    <array decode error>",
                                                     "    x:   [0]   [0]  ]", "    x:   [0]  ]", "    x:  ]", "    rc:  5",
                                                     "   }"};
        // Containers whose length Qt refuses: nothing after them is read.
        QTest::newRow("map of 2^31 in an array") << hex("81 ba80000000") << absent << absent
                                                 << QStringList{"   [", "    [0]  {", "    [0]    <map decode error>",
                                                                "    [0]  }", "   ]"};
        // The same count, 2^31, in an eight-byte length field; the refusal depends on the number,
        // not on how it is written.
        QTest::newRow("map of 2^31, long form") << hex("81 bb0000000080000000") << absent << absent
                                                << QStringList{"   [", "    [0]  {", "    [0]    <map decode error>",
                                                               "    [0]  }", "   ]"};
        // The low 32 bits of 2^32 + 1 are 1, so a shortened count would pass for a map with one
        // pair. The outer array claims 20 elements, but the listing ends at the refused one.
        QTest::newRow("map of 2^32+1 in an array of 20")
            << hex("94 bb0000000100000001") << absent << absent
            << QStringList{"   [", "    [0]  {", "    [0]    <map decode error>", "    [0]  }", "   ]"};
        // "rc" 1 is in the bytes but lies behind a map that can't be passed. The next row swaps
        // the order and the value is found.
        QTest::newRow("refused map before rc") << hex("a2 6178 ba80000000 627263 01") << absent << absent
                                               << QStringList{"   {", "    x:  {", "    x:    <map decode error>",
                                                              "    x:  }", "   }"};
        QTest::newRow("refused map after rc") << hex("a2 627263 01 6178 ba80000000") << QVariant(1) << absent
                                              << QStringList{"   {", "    rc:  1", "    x:  {",
                                                             "    x:    <map decode error>", "    x:  }", "   }"};
        // The depth limit and the refused length meet here. The deep nesting row gets past an
        // array that is merely too deep; this one claims 2^32 elements, so "rc" 2 behind it is not
        // reached.
        QTest::newRow("refused array too deep to open")
            << hex("a2 6178 81 81 9b0000000100000000 627263 02") << absent << absent
            << QStringList{"   {", "    x:  [", "    x:   [0]  [", "    x:   [0]   [0]  [",
                           "    x:   [0]   [0]    <array decode error>", "    x:   [0]   [0]  ]", "    x:   [0]  ]",
                           "    x:  ]", "   }"};
        QTest::newRow("tag with nothing after") << hex("a2 6178 c1") << absent << absent
                                                << QStringList{"   {", "    x:  <decode error>", "   }"};
        QTest::newRow("key without value") << hex("bf 6178 ff") << absent << absent
                                           << QStringList{"   {", "    x:  <decode error>", "   }"};
        // The key claims 2^64 - 1 bytes. The length has to be checked against what is left of the
        // body, since adding it to a position would overflow.
        QTest::newRow("key longer than the body") << hex("a2 7bffffffffffffffff 00 627263 00") << absent << absent
                                                  << QStringList{"   {", "   }"};
        QTest::newRow("bytes longer than the body") << hex("a1 6464617461 5affffffff") << absent << absent
                                                    << QStringList{"   {", "    data:  <decode error>", "   }"};
    }
    void unusualBodies()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QVariant, rc);
        QFETCH(QVariant, data);
        QFETCH(QStringList, dump);
        const auto found_rc = McubootSerialUpdater::cborDecodeMapInt(payload, "rc");
        QCOMPARE(found_rc ? QVariant(*found_rc) : QVariant(), rc);
        const auto found_data = McubootSerialUpdater::cborDecodeMapBstr(payload, "data");
        QCOMPARE(found_data ? QVariant(*found_data) : QVariant(), data);
        const QStringList lines = dumpLines(payload, "u");
        // Drops the header and end lines, which the two checks below cover. With nothing in
        // between, size - 2 is 0 and the list is empty.
        QCOMPARE(lines.mid(1, lines.size() - 2), dump);
        QCOMPARE(lines.constFirst(), QString("--- SMP CBOR \"u\" ---"));
        QCOMPARE(lines.constLast(), QString("--- end SMP CBOR \"u\" ---"));
    }

    // The request lines as a separate CBOR decoder (Python's cbor2) reads them.
    void independentDecode()
    {
        McubootSerialUpdater updater(QString(), 921600, false, QString());
        // The loop below fills all 1483 bytes. Since 7 is odd, i * 7 runs through all 256 byte
        // values before it repeats, so a byte changed or lost on the way shows up.
        QByteArray chunk(1483, Qt::Uninitialized);
        for (int i = 0; i < chunk.size(); ++i)
            chunk[i] = char(i * 7);
        // The two chunks make up one image: 1483 bytes at offset 0 and the last byte at offset
        // 1483, 1484 in total.
        const QByteArray first = encodeChunk(chunk, 0, 1484, true);
        const QByteArray later = encodeChunk(hex("aa"), 1483, 1484, false);
        uint8_t empty[8];
        const int empty_size = McubootSerialUpdater::cborEncodeEmptyMap(empty, sizeof empty);
        // The leading numbers come back below as op, group and id, and the last one as seq. 255 is
        // the highest sequence number one byte can hold.
        const QByteArray lines = updater.buildPacket(2, 1, 1, first, 0) + updater.buildPacket(2, 1, 1, later, 1) +
                                 updater.buildPacket(2, 0, 5, QByteArray(reinterpret_cast<char*>(empty), empty_size), 255);

        QProcess python;
        // The interpreter is named by its full path, so the test needs it there; if it can't
        // start, the next line fails the test.
        python.start("/usr/bin/python3", {test_support::supportProgram("smp_decode.py")});
        QVERIFY(python.waitForStarted(5000));
        python.write(lines);
        // Closing the channel gives the program its end of input; without it a reader that waits
        // for the end would run into the timeout below.
        python.closeWriteChannel();
        QVERIFY(python.waitForFinished(20000));
        QCOMPARE(python.exitCode(), 0);
        // One JSON object per line is expected. trimmed removes the final newline, which would
        // otherwise add an empty fourth entry.
        const QList<QByteArray> out = python.readAllStandardOutput().trimmed().split('\n');
        // A failed QCOMPARE leaves the test, so the three index accesses below stay in range.
        QCOMPARE(out.size(), 3);

        const QJsonObject a = QJsonDocument::fromJson(out[0]).object();
        const QJsonObject b = QJsonDocument::fromJson(out[1]).object();
        const QJsonObject c = QJsonDocument::fromJson(out[2]).object();
        for (const QJsonObject& o : {a, b, c}) {
            // A missing field reads as false, so output that is not the expected JSON fails here
            // too.
            QVERIFY(o["length_ok"].toBool());
            QVERIFY(o["crc_ok"].toBool());
            QVERIFY(o["payload_length_ok"].toBool());
            QVERIFY(o["indefinite_map"].toBool());
            QVERIFY(o["body_consumed"].toBool());
            QCOMPARE(o["flags"].toInt(), 0);
        }
        QCOMPARE(a["op"].toInt(), 2);
        QCOMPARE(a["group"].toInt(), 1);
        QCOMPARE(a["id"].toInt(), 1);
        QCOMPARE(a["seq"].toInt(), 0);
        const QJsonObject body = a["body"].toObject();
        // keys() returns the names sorted, not in the order sent, so this checks which keys are
        // there; uploadChunks pins the order.
        QCOMPARE(body.keys(), (QStringList{"data", "image", "len", "off"}));
        // JSON has no byte type, so the data is compared as lower-case hex, the form toHex
        // produces.
        QCOMPARE(body["data"].toObject()["hex"].toString().toLatin1(), chunk.toHex());
        QCOMPARE(body["off"].toInt(), 0);
        QCOMPARE(body["len"].toInt(), 1484);
        QCOMPARE(body["image"].toInt(), 0);
        QCOMPARE(b["seq"].toInt(), 1);
        QCOMPARE(b["body"].toObject().keys(), (QStringList{"data", "off"}));
        QCOMPARE(b["body"].toObject()["off"].toInt(), 1483);
        QCOMPARE(c["group"].toInt(), 0);
        QCOMPARE(c["id"].toInt(), 5);
        QCOMPARE(c["seq"].toInt(), 255);
        QCOMPARE(c["body"].toObject(), QJsonObject());
    }
};

// Supplies a main with a QCoreApplication but no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestSmpCbor)
#include "tst_smp_cbor.moc"
