/*
 * Tests the SMP serial transport of McubootSerialUpdater at two levels. One compares buildPacket,
 * crc16Ccitt and parseResponse with exact bytes, partly from frames put together here, so an error
 * made alike in building and parsing still shows. The other connects an updater to
 * SmpDeviceSimulator and checks what sendAndReceive returns and how long it takes. The tests
 * without a port share one updater that is never connected; each port test makes its own simulator
 * and updater, and connects before it sends.
 */
#include <QCborValue>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <limits>

#include "mcuboot_serial_updater.h"
#include "smp_device_simulator.h"

using test_support::SmpDeviceSimulator;

namespace {

// A reply frame put together by hand, so that every field can be wrong.
QByteArray frame(const QByteArray& payload, int length_delta = 0, int payload_length_delta = 0, int crc_xor = 0)
{
    // The header is eight bytes: 03 00, the payload length, then 0001 07 01. For the six bytes of
    // kRcZero the leading length field holds 16 (8 + 6 + 2 for the CRC), and the frame has 18
    // bytes, since that field does not count itself.
    QByteArray packet = QByteArray::fromHex("0300");
    const int p = int(payload.size()) + payload_length_delta;
    packet.append(char(p >> 8)).append(char(p & 0xFF)).append(QByteArray::fromHex("0001 07 01")).append(payload);
    // The CRC is taken after the payload length has been altered, so a frame with a wrong payload
    // length still has a matching CRC and the parser must judge the length by itself.
    const int crc = SmpDeviceSimulator::crc16Genibus(packet) ^ crc_xor;
    const int length = int(packet.size()) + 2 + length_delta;
    QByteArray out;
    out.append(char(length >> 8)).append(char(length & 0xFF)).append(packet);
    out.append(char(crc >> 8)).append(char(crc & 0xFF));
    return out;
}

QByteArray line(const QByteArray& frame_bytes, const QByteArray& eol = "\n")
{
    return "\x06\x09" + frame_bytes.toBase64() + eol;
}

// CBOR for a map of indefinite length with one entry: bf opens it, 62 72 63 is the key "rc", 00
// its value, ff the end.
const QByteArray kRcZero = QByteArray::fromHex("bf627263 00ff");

}  // namespace

class TestSmpTransport : public QObject {
    Q_OBJECT

    McubootSerialUpdater updater_{QString(), 921600, false, QString()};

private slots:
    void imageStateLine()
    {
        const QByteArray packet = updater_.buildPacket(0, 1, 0, QByteArray::fromHex("bfff"), 0);
        // The literal is split after \x09 because a hex escape takes in every hex digit that
        // follows, and the Base64 text begins with A.
        QCOMPARE(packet, QByteArray("\x06\x09" "AAwAAAACAAEAAL//xLc=\n"));
        QCOMPARE(QByteArray::fromBase64(packet.mid(2, packet.size() - 3)).toHex(' '),
                 QByteArray("00 0c 00 00 00 02 00 01 00 00 bf ff c4 b7"));
    }

    void headerFields()
    {
        const QByteArray payload(300, 'x');
        // The fields get values that differ, so swapped ones show. The arguments end with id,
        // payload, sequence number, but on the wire the sequence number (ab) stands before the id
        // (09). The leading 01 36 is 310, that is 8 + 300 + 2.
        const QByteArray packet = updater_.buildPacket(2, 0x1234, 9, payload, 0xAB);
        const QByteArray data = QByteArray::fromBase64(packet.mid(2, packet.size() - 3));
        QCOMPARE(data.left(10).toHex(' '), QByteArray("01 36 02 00 01 2c 12 34 ab 09"));
        QCOMPARE(data.mid(10, 300), payload);
        QCOMPARE(updater_.parseResponse(packet), payload);
    }

    void crc_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("init");
        QTest::addColumn<int>("crc");
        QTest::newRow("check string, 0xFFFF") << QByteArray("123456789") << 0xFFFF << 0x29B1;
        QTest::newRow("check string, 0") << QByteArray("123456789") << 0 << 0x31C3;
        QTest::newRow("empty returns init") << QByteArray() << 0x1D0F << 0x1D0F;
        // The worked frame's CRC is the complement (GENIBUS).
        QTest::newRow("image-state frame") << QByteArray::fromHex("0000000200010000bfff") << 0xFFFF << (0xC4B7 ^ 0xFFFF);
    }
    void crc()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, init);
        QFETCH(int, crc);
        QCOMPARE(int(McubootSerialUpdater::crc16Ccitt(reinterpret_cast<const uint8_t*>(data.constData()),
                                                      size_t(data.size()), uint16_t(init))),
                 crc);
    }

    void parseResponse_data()
    {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("payload");
        const QByteArray good = frame(kRcZero);
        const QByteArray text = good.toBase64();
        QTest::newRow("one line") << line(good) << kRcZero;
        QTest::newRow("CR LF") << line(good, "\r\n") << kRcZero;
        QTest::newRow("no final line feed") << line(good, "") << kRcZero;
        // The 24 Base64 characters are cut after 8, a multiple of four. The second part opens with
        // 04 14 instead of 06 09, and the console line between the two must not end the frame.
        QTest::newRow("split, console line between")
            << QByteArray("\x06\x09" + text.left(8) + "\n[INF] boot\r\n\x04\x14" + text.mid(8) + "\n") << kRcZero;
        QTest::newRow("console only") << QByteArray("hello\n\n") << QByteArray();
        QTest::newRow("no start bytes") << QByteArray(text + "\n") << QByteArray();
        QTest::newRow("one CRC bit") << line(frame(kRcZero, 0, 0, 0x0100)) << QByteArray();
        // This frame is whole, with a matching CRC, and has exactly 12 bytes: 2 for the length, 8
        // of header, 2 of CRC. The next row cuts one byte off it.
        QTest::newRow("no payload") << line(frame(QByteArray())) << QByteArray();
        QTest::newRow("shorter than 12") << line(frame(QByteArray()).left(11)) << QByteArray();
        // The length field says 17 where 16 bytes follow.
        QTest::newRow("length beyond data") << line(frame(kRcZero, 1)) << QByteArray();
        // Header and CRC alone take 10 bytes, so a length of 9 cannot describe a frame.
        QTest::newRow("length below 10")
            << line(QByteArray::fromHex("0009") + frame(kRcZero).mid(2)) << QByteArray();
        // The header's payload length is bounded only by the decoded data.
        QTest::newRow("header length shorter") << line(frame(kRcZero, 0, -2)) << kRcZero.left(4);
        const QByteArray longer = frame(kRcZero, 0, 2);
        // The header claims 8 bytes of payload. They start at offset 10 and end at 18, just the
        // size of the decoded data, so the two CRC bytes come back as payload. One more, in the
        // next row, would end at 19 and is refused.
        QTest::newRow("header length into CRC") << line(longer) << QByteArray(kRcZero + longer.right(2));
        QTest::newRow("header length beyond data") << line(frame(kRcZero, 0, 3)) << QByteArray();
    }
    void parseResponse()
    {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, payload);
        QCOMPARE(updater_.parseResponse(raw).toHex(' '), payload.toHex(' '));
    }

    // No 10-ms pause without a port: a pause would show in every try, a busy
    // machine's hold-up does not.
    void noPortAnswersAtOnce()
    {
        const QByteArray request = updater_.buildPacket(0, 1, 0, QByteArray::fromHex("bfff"), 0);
        qint64 quickest = std::numeric_limits<qint64>::max();
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer clock;
            clock.start();
            QVERIFY(updater_.sendAndReceive(request, 2000).isEmpty());
            quickest = std::min(quickest, clock.elapsed());
        }
        QVERIFY2(quickest < 10, qPrintable(QString::number(quickest)));
    }

    void replyShapesThroughPort_data()
    {
        QTest::addColumn<unsigned>("faults");
        QTest::newRow("plain") << 0u;
        QTest::newRow("CR LF") << unsigned(SmpDeviceSimulator::CrLf);
        QTest::newRow("split") << unsigned(SmpDeviceSimulator::SplitReply);
        QTest::newRow("split, console between, CR LF")
            << unsigned(SmpDeviceSimulator::SplitReply | SmpDeviceSimulator::ConsoleText | SmpDeviceSimulator::CrLf);
    }
    void replyShapesThroughPort()
    {
        QFETCH(unsigned, faults);
        SmpDeviceSimulator sim;
        QVERIFY(sim.start());
        // Declared after the simulator, so the updater is destroyed first and the port's other end
        // outlives it.
        McubootSerialUpdater updater(QString(), 921600, false, QString());
        QVERIFY(updater.connect(sim.portName()));
        // Added only after connect, so the fault cannot alter anything exchanged while connecting.
        sim.addFault({SmpDeviceSimulator::Command::ImageState, faults, 1});
        const QByteArray raw = updater.sendAndReceive(updater.buildPacket(0, 1, 0, QByteArray::fromHex("bfff"), 5), 2000);
        const QCborValue reply = QCborValue::fromCbor(updater.parseResponse(raw));
        // An empty parse result gives a CBOR value that is no map, so a reply that was not put
        // together again fails here, with the raw bytes as the message.
        QVERIFY2(reply.isMap(), raw.constData());
        QCOMPARE(reply.toMap().value(QStringLiteral("images")).toArray().size(), 1);
        QCOMPARE(sim.protocolErrors(), QStringList());
    }

    void exchangeOnPort()
    {
        SmpDeviceSimulator sim;
        QVERIFY(sim.start());
        McubootSerialUpdater updater(QString(), 921600, false, QString());
        QVERIFY(updater.connect(sim.portName()));
        const QByteArray request = updater.buildPacket(0, 1, 0, QByteArray::fromHex("bfff"), 7);

        // A late answer that came in before the request is not taken for
        // its reply.
        sim.sendRaw(line(frame(kRcZero)));
        // The stale line has to be on the port before the request goes out; otherwise it could
        // arrive during the wait and be a reply like any other.
        QVERIFY(sim.waitUntilSent(std::chrono::seconds(2)));
        const QByteArray raw = updater.sendAndReceive(request, 2000);
        // A stale line left in the buffer would make two line feeds. The next check tells the
        // replies apart by content too, as the stale one holds only "rc".
        QCOMPARE(raw.count('\n'), 1);
        QVERIFY(QCborValue::fromCbor(updater.parseResponse(raw)).toMap().contains(QStringLiteral("images")));

        // Time-out 0: the line goes out, nothing is awaited.
        QElapsedTimer clock;
        clock.start();
        QVERIFY(updater.sendAndReceive(request, 0).isEmpty());
        QVERIFY(clock.elapsed() >= 13);
        QVERIFY(clock.elapsed() < 2000);
        // Waiting for the request count keeps the fault added below from falling on a request that
        // is still under way.
        QVERIFY(sim.waitForRequests(SmpDeviceSimulator::Command::ImageState, 3, std::chrono::seconds(1)));

        // A silent device: the counter ends the wait.
        sim.addFault({SmpDeviceSimulator::Command::ImageState, SmpDeviceSimulator::NoReply, 3});
        clock.restart();
        // The request before this one was sent without reading an answer. An empty result here
        // therefore also shows that no leftover of that exchange is handed out.
        QVERIFY(updater.sendAndReceive(request, 150).isEmpty());
        QVERIFY(clock.elapsed() >= 150);
        QVERIFY(clock.elapsed() < 2000);
        QCOMPARE(sim.protocolErrors(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestSmpTransport)
#include "tst_smp_transport.moc"
