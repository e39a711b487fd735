/*
 * Checks how records are stored in, found in and appended to a 512-byte one-time-programmable area
 * of 32 blocks of 16 bytes, and how the model id is looked up in a raw dump of it. A record is a
 * little-endian 4-byte key followed by its value; records grow from block 31 downwards, and a
 * search from the low end meets the newest first. The tests run the handler on an area in memory
 * whose writer callback logs the block indices and can be told to fail. They then compare the log,
 * the raw blocks and what the handler reads back.
 */
#include <QTest>

#include <array>
#include <cstring>
#include <string>

#include "otp/model_id_check.h"
#include "otp/otp_handler.h"
#include "otp/otp_keys.h"

using Handler = otp::OtpHandler<16ul, 32ul>;
using Area = std::array<std::byte, 512>;

namespace {

// Four different bytes, so the stored order shows: the key lies in memory as 44 33 22 11.
constexpr std::uint32_t kKey = 0x11223344;

// An area in memory that the writer really programs, so reads see the writes.
struct Otp {
    // Declared ahead of the handler, which is built on it. The handler exists before the
    // constructor fills the area, so the tests rely on it looking at the area at each call and not
    // keeping a copy.
    Area area;
    QList<int> indices;
    int failAtCall = -1;       // this call of the writer fails...
    std::uint32_t failCode = 0;  // ...with this code
    // The lambda holds this, so an Otp must not be copied while its handler is in use: the copy's
    // writer would still program the original's area.
    Handler handler{area, [this](Handler::Block block, std::uint8_t index) -> std::uint32_t {
                        // Calls count from 0 since the last indices.clear(), so clearing the log
                        // also restarts the numbering failAtCall refers to; -1 matches no call.
                        const int call = int(indices.size());
                        indices << index;
                        if (call == failAtCall) {
                            return failCode;
                        }
                        std::memcpy(area.data() + index * 16, block.data(), 16);
                        return 0;
                    }};

    Otp() { area.fill(std::byte{0xFF}); }
    void setBlock(int index, const QByteArray& bytes)
    {
        // Shorter input is filled up with zeros, not with the erased 0xFF; of longer input just
        // the first 16 bytes reach the area. The index must lie in 0 to 31.
        QByteArray block = bytes.leftJustified(16, '\0');
        std::memcpy(area.data() + index * 16, block.constData(), 16);
    }
    QByteArray block(int index) const { return QByteArray(reinterpret_cast<const char*>(area.data()) + index * 16, 16); }
    // Marks the last `used` blocks as taken.
    void fillUsed(int used)
    {
        // With used = 29 the loop fills blocks 3 to 31 and leaves 0 to 2 erased. The filler is
        // neither the erased pattern nor a key the tests look for.
        for (int i = 32 - used; i < 32; ++i) {
            setBlock(i, QByteArray(16, '\x5A'));
        }
    }
};

QByteArray modelIdBlock(char id)
{
    // Five bytes: the key 0x01234711 in little-endian order and the id as its value byte. The
    // zeros after them come from setBlock or from the caller.
    return QByteArray("\x11\x47\x23\x01", 4) + id;
}

std::vector<std::byte> toVector(const Area& area, std::size_t size)
{
    // Takes at most the 512 bytes there are; resize then adds erased bytes, so size 600 gives the
    // area and 88 times 0xFF, while size 496 drops block 31.
    std::vector<std::byte> v(area.begin(), area.begin() + std::min(size, area.size()));
    v.resize(size, std::byte{0xFF});
    return v;
}

}  // namespace

class TestOtp : public QObject {
    Q_OBJECT
private slots:
    void erasedArea()
    {
        Otp otp;
        QCOMPARE(otp.handler.CountFreeBlocks(), std::size_t(32));
        QCOMPARE(otp.handler.ReadByte(otp::kOtpKeyModelId).error(), otp::kOtpNotFound);
        QCOMPARE(otp.handler.ReadString(otp::kOtpKeySerialNumber).error(), otp::kOtpNotFound);
        QCOMPARE(otp.handler.ReadStringList(kKey).error(), otp::kOtpNotFound);
        QVERIFY(!otp.handler.ReadByte(kKey).has_value());
        // The erased pattern itself is found as a key: the first free block.
        const auto erasedKey = otp.handler.ReadByte(0xFFFFFFFF);
        QVERIFY(erasedKey.has_value());
        QCOMPARE(*erasedKey, std::uint8_t(0xFF));
        // 0xFF is among the accepted ids, so the check must fail because the key is missing and
        // may not take an erased value byte for an id.
        QVERIFY(!checkModelIdInOtp(toVector(otp.area, 512), {0, 5, 0xFF}));
    }

    void newestRecordShadowsOlder()
    {
        Otp otp;
        otp.setBlock(31, modelIdBlock(5));
        QCOMPARE(*otp.handler.ReadByte(otp::kOtpKeyModelId), std::uint8_t(5));
        QCOMPARE(otp.handler.CountFreeBlocks(), std::size_t(31));
        otp.setBlock(30, modelIdBlock(7));
        QCOMPARE(*otp.handler.ReadByte(otp::kOtpKeyModelId), std::uint8_t(7));
    }

    void byteRecordPlacement_data()
    {
        QTest::addColumn<int>("used");
        QTest::addColumn<int>("index");
        QTest::newRow("empty area") << 0 << 31;
        QTest::newRow("three free") << 29 << 2;
        QTest::newRow("one free") << 31 << 0;
    }
    void byteRecordPlacement()
    {
        QFETCH(int, used);
        QFETCH(int, index);
        Otp otp;
        otp.fillUsed(used);
        QVERIFY(otp.handler.WriteByte(kKey, 0x42).has_value());
        QCOMPARE(otp.indices, QList<int>{index});
        QCOMPARE(otp.block(index), QByteArray("\x44\x33\x22\x11\x42", 5) + QByteArray(11, '\0'));
        QCOMPARE(*otp.handler.ReadByte(kKey), std::uint8_t(0x42));
    }

    void fullAreaWritesNothing()
    {
        Otp otp;
        otp.fillUsed(32);
        QCOMPARE(otp.handler.WriteByte(kKey, 1).error(), otp::kOtpNoSpace);
        QCOMPARE(otp.handler.WriteString(kKey, "").error(), otp::kOtpNoSpace);
        QVERIFY(otp.indices.isEmpty());

        Otp two;
        two.fillUsed(30);
        // 4 key bytes, 28 characters and a terminator make 33 bytes, one more than two blocks
        // hold. The space is checked before the first write, so no partial record is left.
        QCOMPARE(two.handler.WriteString(kKey, std::string(28, 'a')).error(), otp::kOtpNoSpace);  // needs 3
        QVERIFY(two.indices.isEmpty());
        QVERIFY(two.handler.WriteString(kKey, std::string(27, 'a')).has_value());  // fits in 2
        QCOMPARE(two.indices, (QList<int>{1, 0}));
    }

    void stringRecordLayout_data()
    {
        QTest::addColumn<int>("length");
        // Blocks are (length + 5) / 16 rounded up: 11 characters fill one block exactly, 12 need a
        // second, and 507 + 5 = 512 take the whole area.
        QTest::addColumn<int>("blocks");
        QTest::newRow("0") << 0 << 1;
        QTest::newRow("11") << 11 << 1;
        QTest::newRow("12") << 12 << 2;
        QTest::newRow("20") << 20 << 2;
        QTest::newRow("27") << 27 << 2;
        QTest::newRow("28") << 28 << 3;
        QTest::newRow("507, the longest") << 507 << 32;
    }
    void stringRecordLayout()
    {
        QFETCH(int, length);
        QFETCH(int, blocks);
        QByteArray text;
        for (int i = 0; i < length; ++i) {
            text += char('a' + i % 26);
        }
        Otp otp;
        QVERIFY(otp.handler.WriteString(kKey, std::string_view(text.constData(), text.size())).has_value());
        QList<int> order;
        for (int i = 31; i > 31 - blocks; --i) {
            order << i;  // the last block first, the key block last
        }
        QCOMPARE(otp.indices, order);
        QByteArray record;
        for (int i = 32 - blocks; i < 32; ++i) {
            record += otp.block(i);
        }
        // Joined in ascending order the blocks form one run: key, text, then zeros up to the block
        // end. At length 11 the single zero is the terminator; at 12 there are 16 zeros.
        QCOMPARE(record, (QByteArray("\x44\x33\x22\x11", 4) + text).leftJustified(blocks * 16, '\0'));
        const auto read = otp.handler.ReadString(kKey);
        QVERIFY(read.has_value());
        QCOMPARE(QByteArray(read->data(), qsizetype(read->size())), text);
        QCOMPARE(otp.handler.CountFreeBlocks(), std::size_t(32 - blocks));
    }

    void stringWithoutTerminatorRunsToAreaEnd()
    {
        Otp otp;
        // Key and 12 characters fill the block, and block 31 has no zero either, so the read must
        // stop at byte 512 with 28 characters.
        otp.setBlock(30, QByteArray("\x44\x33\x22\x11", 4) + QByteArray(12, 'x'));
        otp.setBlock(31, QByteArray(16, 'y'));
        const auto read = otp.handler.ReadString(kKey);
        QCOMPARE(QByteArray(read->data(), qsizetype(read->size())), QByteArray(12, 'x') + QByteArray(16, 'y'));
    }

    void writeAgain()
    {
        Otp otp;
        QVERIFY(otp.handler.WriteString(kKey, "SN-0042").has_value());
        otp.indices.clear();
        // Writing the stored value again succeeds, while a different value under the same key is
        // refused, even a prefix of it such as SN-004.
        QVERIFY(otp.handler.WriteString(kKey, "SN-0042").has_value());
        QCOMPARE(otp.handler.WriteString(kKey, "SN-0043").error(), otp::kOtpValueMismatch);
        QCOMPARE(otp.handler.WriteString(kKey, "SN-004").error(), otp::kOtpValueMismatch);
        QVERIFY(otp.handler.WriteByte(0x99, 3).has_value());
        otp.indices.clear();
        QVERIFY(otp.handler.WriteByte(0x99, 3).has_value());
        QCOMPARE(otp.handler.WriteByte(0x99, 4).error(), otp::kOtpValueMismatch);
        QVERIFY(otp.indices.isEmpty());
    }

    void replace()
    {
        Otp otp;
        // The new value comes second and the expected old one last. A missing key is an error;
        // replacing does not create the record.
        QCOMPARE(otp.handler.ReplaceByte(kKey, 2, 1).error(), otp::kOtpNotFound);
        QCOMPARE(otp.handler.ReplaceString(kKey, "b", "a").error(), otp::kOtpNotFound);
        QVERIFY(otp.handler.WriteByte(kKey, 1).has_value());
        QCOMPARE(otp.handler.ReplaceByte(kKey, 2, 9).error(), otp::kOtpUnexpectedValue);
        QCOMPARE(otp.indices.size(), 1);
        QVERIFY(otp.handler.ReplaceByte(kKey, 2, 1).has_value());
        QCOMPARE(otp.indices, (QList<int>{31, 30}));
        QCOMPARE(*otp.handler.ReadByte(kKey), std::uint8_t(2));
        QCOMPARE(otp.block(31)[4], '\x01');  // the old record stays

        QVERIFY(otp.handler.WriteString(0x77, "first").has_value());
        QCOMPARE(otp.handler.ReplaceString(0x77, "second", "frist").error(), otp::kOtpUnexpectedValue);
        QVERIFY(otp.handler.ReplaceString(0x77, "second", "first").has_value());
        QCOMPARE(*otp.handler.ReadString(0x77), std::string_view("second"));
    }

    void writerFailure_data()
    {
        // The error is the writer's code cut to its low 20 bits with bit 19 set: 7 becomes
        // 0x80007, 0x12345 becomes 0x92345, and 0xFFF80001 becomes 0x80001.
        QTest::addColumn<int>("failAtCall");
        QTest::addColumn<uint>("code");
        QTest::addColumn<uint>("error");
        QTest::addColumn<int>("calls");
        QTest::newRow("last block refused") << 0 << 7u << 0x80007u << 1;
        QTest::newRow("key block refused") << 1 << 0x12345u << 0x92345u << 2;
        QTest::newRow("high bits dropped") << 0 << 0xFFF80001u << 0x80001u << 1;
    }
    void writerFailure()
    {
        QFETCH(int, failAtCall);
        QFETCH(uint, code);
        QFETCH(uint, error);
        QFETCH(int, calls);
        Otp otp;
        otp.failAtCall = failAtCall;
        otp.failCode = code;
        const auto result = otp.handler.WriteString(kKey, std::string(20, 's'));  // two blocks
        QCOMPARE(uint(result.error()), error);
        // Writing stops at the first refusal: failure at call 0 leaves the key block untried, so
        // there is one call and not two.
        QCOMPARE(otp.indices.size(), calls);
        // The key block is never programmed, so nothing of it can be found...
        QCOMPARE(otp.handler.ReadString(kKey).error(), otp::kOtpNotFound);
        // ...and a programmed tail block no longer counts as free.
        otp.failAtCall = -1;
        otp.indices.clear();
        QVERIFY(otp.handler.WriteByte(kKey, 1).has_value());
        // Failure at call 1 left block 31 programmed, so the next record goes to 30; failure at
        // call 0 left 31 erased and free for it.
        QCOMPARE(otp.indices, QList<int>{failAtCall == 1 ? 30 : 31});
    }

    void byteWriterFailure()
    {
        Otp otp;
        otp.failAtCall = 0;
        otp.failCode = 3;
        QCOMPARE(uint(otp.handler.WriteByte(kKey, 1).error()), 0x80003u);
        QCOMPARE(otp.handler.ReadByte(kKey).error(), otp::kOtpNotFound);
    }

    void emptyWriterThrows()
    {
        Area area;
        area.fill(std::byte{0xFF});
        // The empty writer is accepted here and throws at its first use; counting free blocks does
        // not need it.
        Handler handler(area, {});
        QVERIFY_THROWS_EXCEPTION(std::bad_function_call, (void)handler.WriteByte(kKey, 1));
        QCOMPARE(handler.CountFreeBlocks(), std::size_t(32));
    }

    void stringLists_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QStringList>("readBack");
        // Items are joined with a newline. An empty list and a list of one empty item both store
        // empty text, which reads back as no items, so that one difference is lost.
        QTest::newRow("two") << QStringList{"a", "b"} << QByteArray("a\nb") << QStringList{"a", "b"};
        QTest::newRow("empty list") << QStringList{} << QByteArray() << QStringList{};
        QTest::newRow("one empty item") << QStringList{""} << QByteArray() << QStringList{};
        QTest::newRow("trailing empty") << QStringList{"a", ""} << QByteArray("a\n") << QStringList{"a", ""};
        QTest::newRow("two empty") << QStringList{"", ""} << QByteArray("\n") << QStringList{"", ""};
    }
    void stringLists()
    {
        QFETCH(QStringList, items);
        QFETCH(QByteArray, stored);
        QFETCH(QStringList, readBack);
        std::vector<std::string> storage;
        for (const auto& item : items) {
            storage.push_back(item.toStdString());
        }
        // Taken after storage has its final size: a growing vector moves its strings, and views of
        // short ones would then point at freed memory.
        const std::vector<std::string_view> views(storage.begin(), storage.end());
        Otp otp;
        QVERIFY(otp.handler.WriteStringList(kKey, views).has_value());
        const auto text = otp.handler.ReadString(kKey);
        QCOMPARE(QByteArray(text->data(), qsizetype(text->size())), stored);
        const auto list = otp.handler.ReadStringList(kKey);
        QVERIFY(list.has_value());
        QStringList got;
        for (const auto item : *list) {
            got << QString::fromUtf8(item.data(), qsizetype(item.size()));
        }
        QCOMPARE(got, readBack);
    }

    void invalidListItems()
    {
        Otp otp;
        // A newline inside an item would read back as two items, so the list is refused before
        // anything is programmed.
        const std::vector<std::string_view> bad{"a", "b\nc"};
        const std::vector<std::string_view> good{"a", "b"};
        QCOMPARE(otp.handler.WriteStringList(kKey, bad).error(), otp::kOtpInvalidListItem);
        QVERIFY(otp.indices.isEmpty());
        QVERIFY(otp.handler.WriteStringList(kKey, good).has_value());
        QCOMPARE(otp.handler.ReplaceStringList(kKey, bad, good).error(), otp::kOtpInvalidListItem);
        QCOMPARE(otp.handler.ReplaceStringList(kKey, good, bad).error(), otp::kOtpInvalidListItem);
        const std::vector<std::string_view> other{"c"};
        QCOMPARE(otp.handler.ReplaceStringList(kKey, other, other).error(), otp::kOtpUnexpectedValue);
        QVERIFY(otp.handler.ReplaceStringList(kKey, other, good).has_value());
        QCOMPARE(otp.handler.ReadStringList(kKey)->size(), std::size_t(1));
    }

    void modelIdCheck_data()
    {
        // Size is how much of the area is handed over. The record sits in block 31, at bytes 496
        // to 511, so 496 bytes just miss it and the 88 bytes beyond 512 do not matter.
        QTest::addColumn<int>("size");
        QTest::addColumn<QList<uchar>>("ids");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("listed") << 512 << QList<uchar>{3, 5} << true;
        QTest::newRow("not listed") << 512 << QList<uchar>{3} << false;
        QTest::newRow("empty list") << 512 << QList<uchar>{} << false;
        QTest::newRow("longer area") << 600 << QList<uchar>{5} << true;
        QTest::newRow("empty area") << 0 << QList<uchar>{5} << false;
        QTest::newRow("short: record missing") << 496 << QList<uchar>{5} << false;
        QTest::newRow("short: key without value") << 20 << QList<uchar>{5, 0xFF} << false;
    }
    void modelIdCheck()
    {
        QFETCH(int, size);
        QFETCH(QList<uchar>, ids);
        QFETCH(bool, accepted);
        Otp otp;
        otp.setBlock(31, modelIdBlock(5));
        QCOMPARE(checkModelIdInOtp(toVector(otp.area, std::size_t(size)), ids), accepted);
    }

    // Only whole blocks of a short read count, and nothing beyond the vector
    // is looked at (run under a sanitiser to see reads past its end).
    void shortAreaWholeBlocks()
    {
        std::vector<std::byte> otp(36, std::byte{0xFF});
        const QByteArray block = modelIdBlock(9);
        std::memcpy(otp.data() + 16, block.constData(), size_t(block.size()));
        std::fill(otp.begin() + 16 + block.size(), otp.begin() + 32, std::byte{0});
        QVERIFY(checkModelIdInOtp(otp, {9}));
        otp.resize(21);  // the record's block is cut after its value byte
        QVERIFY(!checkModelIdInOtp(otp, {9}));
        // 20 bytes hold block 0 and the four key bytes. With 0xFF accepted too, an erased value
        // assumed for the missing byte would show.
        otp.resize(16 + 5 - 1);  // and before it
        QVERIFY(!checkModelIdInOtp(otp, {9, 0xFF}));
    }

    void longerAreaOnlyFirst512()
    {
        std::vector<std::byte> otp(1024, std::byte{0xFF});
        const QByteArray block = modelIdBlock(9);
        std::memcpy(otp.data() + 512, block.constData(), size_t(block.size()));
        QVERIFY(!checkModelIdInOtp(otp, {9}));
    }
};

QTEST_GUILESS_MAIN(TestOtp)
#include "tst_otp.moc"
