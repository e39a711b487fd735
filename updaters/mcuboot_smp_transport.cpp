#include <QSerialPort>
#include <QThread>

#include "mcuboot_serial_updater.h"

namespace {

// CRC-16/GENIBUS, the variant this family's bootloaders put in their frames.
std::uint16_t frameCrc(const char* data, qsizetype length)
{
    return std::uint16_t(~McubootSerialUpdater::crc16Ccitt(reinterpret_cast<const std::uint8_t*>(data),
                                                            std::size_t(length), 0xFFFF));
}

void appendBigEndian16(QByteArray& out, std::uint16_t value)
{
    out.append(char(value >> 8));
    out.append(char(value & 0xFF));
}

std::uint16_t bigEndian16(const QByteArray& data, qsizetype at)
{
    return std::uint16_t((std::uint8_t(data[at]) << 8) | std::uint8_t(data[at + 1]));
}

constexpr int kHeaderSize = 8;
constexpr int kFrameOverhead = 2 + kHeaderSize + 2;  // length, header, CRC

}  // namespace

std::uint16_t McubootSerialUpdater::crc16Ccitt(const std::uint8_t* data, std::size_t length, std::uint16_t init)
{
    std::uint16_t crc = init;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= std::uint16_t(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
    }
    return crc;
}

QByteArray McubootSerialUpdater::buildPacket(std::uint8_t op, std::uint16_t group, std::uint8_t id,
                                             const QByteArray& payload, std::uint8_t sequence)
{
    QByteArray packet;
    packet.reserve(kHeaderSize + payload.size());
    packet.append(char(op));
    packet.append(char(0));
    appendBigEndian16(packet, std::uint16_t(payload.size()));
    appendBigEndian16(packet, group);
    packet.append(char(sequence));
    packet.append(char(id));
    packet.append(payload);

    QByteArray frame;
    frame.reserve(packet.size() + 4);
    appendBigEndian16(frame, std::uint16_t(packet.size() + 2));
    frame.append(packet);
    appendBigEndian16(frame, frameCrc(packet.constData(), packet.size()));

    return QByteArray("\x06\x09") + frame.toBase64() + '\n';
}

bool McubootSerialUpdater::hasPendingInput()
{
    // QSerialPort only learns of bytes the OS holds when asked to wait.
    return port_->bytesAvailable() > 0 || port_->waitForReadyRead(0);
}

QByteArray McubootSerialUpdater::sendAndReceive(const QByteArray& line, int timeout_ms)
{
    if (!lineOpen())
        return {};
    QThread::msleep(10);
    // A late reply to an earlier request must not be taken for this one.
    port_->readAll();
    port_->clear(QSerialPort::AllDirections);
    port_->write(line);
    port_->flush();
    QThread::msleep(3);

    QByteArray reply;
    if (timeout_ms < 1)
        return reply;
    // The counter advances by the nominal wait, not by the clock, so a reply
    // that trickles in uses the budget up faster than real time.
    for (int n = 0; n < timeout_ms; n += 3) {
        if (!port_->waitForReadyRead(3))
            continue;
        reply += port_->readAll();
        if (!reply.isEmpty() && reply.endsWith('\n')) {
            QThread::msleep(3);
            if (!hasPendingInput())
                return reply;
            reply += port_->readAll();
        }
    }
    return reply;
}

QByteArray McubootSerialUpdater::parseResponse(const QByteArray& raw)
{
    QByteArray text;
    for (const QByteArray& piece : raw.split('\n')) {
        if (piece.startsWith("\x06\x09") || piece.startsWith("\x04\x14"))
            text += piece.mid(2);
    }
    if (text.isEmpty())
        return {};
    // Carriage returns and other stray characters are skipped by the decoder.
    const QByteArray data = QByteArray::fromBase64(text);
    const qsizetype size = data.size();
    if (size < kFrameOverhead)
        return {};
    const qsizetype length = bigEndian16(data, 0);
    if (size < length + 2 || length < kHeaderSize + 2)
        return {};
    if (frameCrc(data.constData() + 2, length - 2) != bigEndian16(data, length))
        return {};
    const qsizetype payload_length = bigEndian16(data, 4);
    if (payload_length + 2 + kHeaderSize > size)
        return {};
    return data.mid(2 + kHeaderSize, payload_length);
}
