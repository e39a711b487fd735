/*
 * Tests error text of bounded length from the bottom up: fixed_string cuts at its capacity and
 * remembers the cut, while ExceptionString and ErrorMessage join a base name, a line number and a
 * message into at most 256 characters. Qt Test runs the private slots, and a slot with a _data
 * partner once per row, reading the columns back through QFETCH. The expected texts depend on the
 * location helpers at the end, whose #line directives fix file names and lines, so kUpdaterPrefix
 * and updaterLocation() have to change together.
 */
#include <QTest>

#include <fmt/format.h>

#include <new>
#include <source_location>
#include <string>

#include "error/error_message.h"
#include "error/exception_string.h"
#include "error/fixed_string.h"

using quorvel::ErrorMessage;
using quorvel::ErrorText;
using quorvel::ExceptionString;

// Locations with chosen file names and lines; defined at the end of the file
// because they move the line numbering.
static std::source_location updaterLocation();   // .../stm32_uart_updater.cpp:123
static std::source_location plainLocation();     // plain.cpp:7
// Nothing follows the last slash, which leaves an empty base name.
static std::source_location trailingSlashLocation();  // dir/:5
// The two long names use up the 256 characters by themselves, so neither the line number nor the
// message gets in.
static std::source_location longName256Location();
static std::source_location longName300Location();
static std::source_location innerLocation();     // inner.cpp:9

// 27 characters: 22 for the name, 4 for the colon and line, 1 for the space. The length rows
// subtract this from 256, which leaves 229 for the message.
static const std::string kUpdaterPrefix = "stm32_uart_updater.cpp:123 ";

class TestError : public QObject {
    Q_OBJECT
private slots:
    // The rows sit around the capacity of 8 used in appendRule(). Filling it exactly is not a cut:
    // "abcd" plus "efgh" stays unmarked, while "efghi" loses its last character and sets the mark.
    void appendRule_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("truncated");
        QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray() << false;
        QTest::newRow("fits") << QByteArray("abc") << QByteArray("de") << QByteArray("abcde") << false;
        QTest::newRow("exactly full") << QByteArray("abcd") << QByteArray("efgh") << QByteArray("abcdefgh") << false;
        QTest::newRow("one over") << QByteArray("abcd") << QByteArray("efghi") << QByteArray("abcdefgh") << true;
        QTest::newRow("first too long") << QByteArray("abcdefghij") << QByteArray() << QByteArray("abcdefgh") << true;
        QTest::newRow("full then more") << QByteArray("abcdefgh") << QByteArray("x") << QByteArray("abcdefgh") << true;
        // Appending nothing to a full string drops nothing, so the mark must stay unset.
        QTest::newRow("full then empty") << QByteArray("abcdefgh") << QByteArray() << QByteArray("abcdefgh") << false;
    }
    void appendRule()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(QByteArray, text);
        QFETCH(bool, truncated);
        fixed_string<8> s;
        s.append(first.constData()).append(second.constData());
        QCOMPARE(QByteArray(s.c_str()), text);
        QCOMPARE(s.size(), std::size_t(text.size()));
        // The terminator is not part of size(); with 8 characters stored it sits at index 8, so
        // the storage needs one byte more than the capacity.
        QCOMPARE(s.c_str()[s.size()], '\0');
        QCOMPARE(s.is_truncated(), truncated);
    }

    void appendOtherKinds()
    {
        fixed_string<4> s;
        // A null pointer counts as empty text: no characters added and no mark.
        s.append(static_cast<const char*>(nullptr));
        QCOMPARE(s.size(), std::size_t(0));
        QVERIFY(!s.is_truncated());

        // The view has an explicit length of 3, so its NUL is stored and counted like any
        // character: 1 + 3 fills the capacity of 4.
        s.append('a').append(std::string_view("bc\0z", 3));
        QCOMPARE(s.size(), std::size_t(4));
        // Five bytes are compared because two NULs end the text, the stored one and the
        // terminator. A C string comparison would stop at the first.
        QCOMPARE(std::memcmp(s.c_str(), "abc\0", 5), 0);
        s.append('x');
        QVERIFY(s.is_truncated());
        QCOMPARE(s.size(), std::size_t(4));

        // The truncated mark travels with the text, even when the text is empty.
        fixed_string<2> cut;
        cut.append("xyz");
        fixed_string<2> untouched;
        // Counter-case: empty text and an unmarked empty string must not set the mark.
        untouched.append("");
        untouched.append(fixed_string<2>());
        QVERIFY(!untouched.is_truncated());
        fixed_string<8> target;
        // The two characters "xy" fit easily into 8, so the mark can only have come from the
        // source.
        target.append(cut);
        QCOMPARE(QByteArray(target.c_str()), QByteArray("xy"));
        QVERIFY(target.is_truncated());

        // Self-append copies what was there before.
        fixed_string<8> twice;
        twice.append("abc");
        // The string is source and target at once, so the length to copy has to be fixed at 3
        // before writing; 3 + 3 then fits into 8.
        twice.append(twice);
        QCOMPARE(QByteArray(twice.c_str()), QByteArray("abcabc"));
        QVERIFY(!twice.is_truncated());
    }

    void secureWipe_data()
    {
        QTest::addColumn<bool>("secure");
        // This row is the control: the text has to survive destruction here, or the zeros in the
        // other row would prove nothing about set_secure().
        QTest::newRow("plain") << false;
        QTest::newRow("secure") << true;
    }
    void secureWipe()
    {
        QFETCH(bool, secure);
        // The object is built inside a local byte buffer so that its storage can still be read
        // after the destructor has run.
        alignas(fixed_string<16>) unsigned char buffer[sizeof(fixed_string<16>)];
        auto* s = new (buffer) fixed_string<16>();
        // Sixteen characters fill the capacity, so each of the 16 bytes compared later starts out
        // non-zero.
        s->append("secret-password!");
        if (secure) {
            s->set_secure();
        }
        // Taken while the object is alive, because c_str() must not be called after the
        // destructor.
        const auto offset = reinterpret_cast<const unsigned char*>(s->c_str()) - buffer;
        // Barriers keep the optimiser from treating the stores around the end
        // of the object's life as dead.
        asm volatile("" : : "r"(buffer) : "memory");
        // An object made by placement new is not destroyed automatically, so the destructor is
        // called by hand; the wipe has to happen inside it.
        s->~fixed_string<16>();
        asm volatile("" : : "r"(buffer) : "memory");
        const QByteArray storage(reinterpret_cast<const char*>(buffer + offset), 16);
        QCOMPARE(storage, secure ? QByteArray(16, '\0') : QByteArray("secret-password!"));
    }

    void exceptionText_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("truncated");
        QTest::newRow("base name") << 0 << QByteArray("no ack") << QByteArray("stm32_uart_updater.cpp:123 no ack") << false;
        QTest::newRow("no slash") << 1 << QByteArray("m") << QByteArray("plain.cpp:7 m") << false;
        QTest::newRow("trailing slash") << 2 << QByteArray("m") << QByteArray(":5 m") << false;
        QTest::newRow("empty message") << 0 << QByteArray("") << QByteArray("stm32_uart_updater.cpp:123 ") << false;
        QTest::newRow("no location") << 3 << QByteArray("m") << QByteArray(":0 m") << false;
        // 27 characters of prefix and 229 of message make exactly 256, so nothing is cut.
        QTest::newRow("exactly 256") << 0 << QByteArray(256 - int(kUpdaterPrefix.size()), 'x')
                                     << QByteArray(kUpdaterPrefix.c_str()) + QByteArray(256 - int(kUpdaterPrefix.size()), 'x')
                                     << false;
        // With 230 message characters the last one is dropped: the text equals that of the
        // previous row, but is marked.
        QTest::newRow("257") << 0 << QByteArray(257 - int(kUpdaterPrefix.size()), 'x')
                             << QByteArray(kUpdaterPrefix.c_str()) + QByteArray(256 - int(kUpdaterPrefix.size()), 'x')
                             << true;
        QTest::newRow("base name of 256") << 4 << QByteArray("m") << QByteArray(256, 'b') << true;
        QTest::newRow("base name of 300") << 5 << QByteArray("m") << QByteArray(256, 'c') << true;
    }
    void exceptionText()
    {
        QFETCH(int, which);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, text);
        QFETCH(bool, truncated);
        const std::source_location locations[] = {updaterLocation(), plainLocation(), trailingSlashLocation(),
                                                  std::source_location(), longName256Location(),
                                                  longName300Location()};
        const ExceptionString e(message.constData(), locations[which]);
        QCOMPARE(QByteArray(e.what()), text);
        QCOMPARE(e.text().is_truncated(), truncated);
        QVERIFY(e.text().size() <= 256);
    }

    void nullMessage()
    {
        // A null message acts as an empty one: the prefix keeps its trailing space, and
        // ErrorMessage still adds its line feed.
        const ExceptionString e(nullptr, plainLocation());
        QCOMPARE(QByteArray(e.what()), QByteArray("plain.cpp:7 "));
        const ErrorMessage m(static_cast<const char*>(nullptr), plainLocation());
        QCOMPARE(QByteArray(m.c_str()), QByteArray("plain.cpp:7 \n"));
    }

    void thrownWithTemporaryMessage()
    {
        try {
            // The formatted string dies at the end of the throw expression, before the handler
            // reads what(), so the exception needs its own copy of the characters.
            throw ExceptionString(fmt::format("receive timeout for {} bytes, command {}", 1, "Get").c_str(),
                                  updaterLocation());
        } catch (const ExceptionString& e) {
            QCOMPARE(QByteArray(e.what()),
                     QByteArray("stm32_uart_updater.cpp:123 receive timeout for 1 bytes, command Get"));
            return;
        }
        QFAIL("not caught");
    }

    void errorMessage()
    {
        const ErrorMessage plain("no ack", updaterLocation());
        QCOMPARE(QByteArray(plain.c_str()), QByteArray("stm32_uart_updater.cpp:123 no ack\n"));
        QVERIFY(!plain.is_truncated());

        // Exactly its length, not up to a NUL.
        const std::string source = "abcdef";
        // In source, "bcd" is followed by "ef" and not by a NUL, so reading up to a terminator
        // would give "bcdef".
        const ErrorMessage view(std::string_view(source).substr(1, 3), plainLocation());
        QCOMPARE(QByteArray(view.c_str()), QByteArray("plain.cpp:7 bcd\n"));

        // The line feed is the 257th character: dropped, and marked.
        const std::string full(256 - kUpdaterPrefix.size(), 'x');
        const ErrorMessage noFeed(full.c_str(), updaterLocation());
        QCOMPARE(noFeed.size(), std::size_t(256));
        // The last place still holds message text, so the line feed did not push out a character
        // to make room.
        QCOMPARE(noFeed.c_str()[255], 'x');
        QVERIFY(noFeed.is_truncated());
    }

    void chaining()
    {
        const ErrorMessage inner("read failed", innerLocation());
        ErrorText what;
        what.append("connect failed");
        // The cause goes in as finished text behind an arrow and brings its own line feed, so no
        // second one follows it.
        const ErrorMessage outer(what, inner, plainLocation());
        QCOMPARE(QByteArray(outer.c_str()), QByteArray("plain.cpp:7 connect failed\n  <- inner.cpp:9 read failed\n"));
        QVERIFY(!outer.is_truncated());

        // The text of outer already contains its cause, so passing outer on gives all three
        // levels.
        const ErrorMessage chain(what, outer, updaterLocation());
        QCOMPARE(QByteArray(chain.c_str()),
                 QByteArray("stm32_uart_updater.cpp:123 connect failed\n  <- plain.cpp:7 connect failed\n"
                            "  <- inner.cpp:9 read failed\n"));

        // A cut cause marks the whole chain, though everything fitted.
        const ErrorMessage cutInner(std::string(300, 'y').c_str(), innerLocation());
        QVERIFY(cutInner.is_truncated());
        ErrorText shortWhat;
        shortWhat.append("x");
        // Control for the next case: the same outer text with an uncut cause stays unmarked.
        const ErrorMessage unmarked(shortWhat, ErrorMessage("", innerLocation()), plainLocation());
        QVERIFY(!unmarked.is_truncated());
        const ErrorMessage carried(shortWhat, cutInner, plainLocation());
        QVERIFY(carried.is_truncated());
        QCOMPARE(carried.size(), std::size_t(256));

        // An outer text that already fills the string gets nothing more.
        ErrorText fullWhat;
        fullWhat.append(std::string(256, 'z').c_str());
        // The prefix "plain.cpp:7 " takes 12 characters and leaves room for 244 of the 256, so
        // neither the line feed nor the arrow gets in.
        const ErrorMessage fullOuter(fullWhat, inner, plainLocation());
        QCOMPARE(fullOuter.size(), std::size_t(256));
        QVERIFY(fullOuter.is_truncated());
        QVERIFY(!QByteArray(fullOuter.c_str()).contains("<-"));
    }
};

// The moc include is needed because the Q_OBJECT class is defined in a .cpp file. Below it, each
// #line directive numbers the line right after it, so a function must stay directly under its
// directive: one line inserted between them would turn plain.cpp:7 into plain.cpp:8.
QTEST_GUILESS_MAIN(TestError)
#include "tst_error.moc"

// Below this point the line numbers are chosen, not real.
#line 123 "/home/build/src/modules/stm32_updater/stm32_uart_updater.cpp"
static std::source_location updaterLocation() { return std::source_location::current(); }
#line 7 "plain.cpp"
static std::source_location plainLocation() { return std::source_location::current(); }
#line 5 "dir/"
static std::source_location trailingSlashLocation() { return std::source_location::current(); }
#line 1 "dir/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
static std::source_location longName256Location() { return std::source_location::current(); }
#line 1 "dir/cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
static std::source_location longName300Location() { return std::source_location::current(); }
#line 9 "/x/inner.cpp"
static std::source_location innerLocation() { return std::source_location::current(); }
