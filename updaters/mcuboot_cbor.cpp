#include <QCborStreamReader>
#include <QCborStreamWriter>
#include <QDebug>

#include <cstring>
#include <limits>

#include "mcuboot_serial_updater.h"

namespace {

// Maps are written with indefinite length; keys and byte strings with
// definite length; integers and length headers in their shortest form.
// The map is built aside first so that a short buffer is never overrun.
template <typename Entries>
int encodeMap(std::uint8_t* buffer, std::size_t buffer_size, Entries entries)
{
    QByteArray encoded;
    {
        QCborStreamWriter writer(&encoded);
        writer.startMap();
        entries(writer);
        writer.endMap();
    }
    if (std::size_t(encoded.size()) > buffer_size)
        return -1;
    if (!encoded.isEmpty())
        std::memcpy(buffer, encoded.constData(), std::size_t(encoded.size()));
    return int(encoded.size());
}

void appendKey(QCborStreamWriter& writer, const char* key)
{
    writer.appendTextString(key, qsizetype(std::strlen(key)));
}

// Definite-length strings only, as the device's own decoder reads them.
template <typename T>
std::optional<T> readWhole(QCborStreamReader& reader, QCborStreamReader::StringResult<T> (QCborStreamReader::*read)())
{
    if (!reader.isLengthKnown())
        return std::nullopt;
    T whole;
    auto chunk = (reader.*read)();
    while (chunk.status == QCborStreamReader::Ok) {
        whole += chunk.data;
        chunk = (reader.*read)();
    }
    if (chunk.status == QCborStreamReader::Error)
        return std::nullopt;
    return whole;
}

std::optional<QString> readText(QCborStreamReader& reader)
{
    if (!reader.isString())
        return std::nullopt;
    return readWhole(reader, &QCborStreamReader::readString);
}

std::optional<QByteArray> readBytes(QCborStreamReader& reader)
{
    if (!reader.isByteArray())
        return std::nullopt;
    return readWhole(reader, &QCborStreamReader::readByteArray);
}

std::optional<std::int32_t> readInt32(QCborStreamReader& reader)
{
    constexpr quint64 kMax = quint64(std::numeric_limits<std::int32_t>::max());
    if (reader.isUnsignedInteger()) {
        const quint64 value = reader.toUnsignedInteger();
        if (value <= kMax)
            return std::int32_t(value);
    } else if (reader.isNegativeInteger()) {
        // Qt hands out the magnitude.
        const quint64 magnitude = quint64(reader.toNegativeInteger());
        if (magnitude <= kMax + 1)
            return std::int32_t(-qint64(magnitude));
    }
    return std::nullopt;
}

template <typename Value>
auto lookup(const QByteArray& payload, const char* key, Value decode) -> decltype(decode(std::declval<QCborStreamReader&>()))
{
    QCborStreamReader reader(payload);
    if (!reader.isMap() || !reader.enterContainer())
        return std::nullopt;
    const QString wanted = QString::fromUtf8(key);
    while (reader.hasNext()) {
        if (reader.isString()) {
            const auto name = readText(reader);
            if (!name)
                return std::nullopt;
            if (*name == wanted)
                return decode(reader);
        } else if (!reader.next()) {
            return std::nullopt;
        }
        if (!reader.next())
            return std::nullopt;
    }
    return std::nullopt;
}

// zcbor's decoder state, which the dump was first written against, holds three
// open containers; deeper ones are reported as undecodable and skipped.
constexpr int kMaxOpenContainers = 3;

struct DumpState {
    QCborStreamReader reader;
    int open = 0;
};

void dumpLine(const QString& indent, const QString& text)
{
    qDebug().noquote() << indent << text;
}

void dumpCborItem(DumpState& state, const QString& indent)
{
    QCborStreamReader& reader = state.reader;
    if (!reader.isValid() && reader.lastError() == QCborError::EndOfFile)
        return;

    const QString inner = indent + QStringLiteral("  ");
    if (reader.isArray() || reader.isMap()) {
        const bool array = reader.isArray();
        dumpLine(indent, array ? QStringLiteral("[") : QStringLiteral("{"));
        if (state.open >= kMaxOpenContainers || !reader.enterContainer()) {
            dumpLine(inner, array ? QStringLiteral("<array decode error>") : QStringLiteral("<map decode error>"));
            reader.next();
        } else {
            ++state.open;
            for (int i = 0; reader.hasNext(); ++i) {
                const qint64 before = reader.currentOffset();
                QString item_indent;
                if (array) {
                    item_indent = inner + QStringLiteral("[%1] ").arg(i);
                } else {
                    QString key;
                    if (const auto text = readText(reader)) {
                        key = *text;
                    } else if (!reader.isString()) {
                        reader.next();
                        key = QStringLiteral("<?>");
                    }
                    if (reader.currentOffset() == before)
                        break;
                    item_indent = inner + key + QStringLiteral(": ");
                }
                const qint64 item_start = reader.currentOffset();
                dumpCborItem(state, item_indent);
                if (reader.currentOffset() == item_start)
                    break;
            }
            reader.leaveContainer();
            --state.open;
        }
        dumpLine(indent, array ? QStringLiteral("]") : QStringLiteral("}"));
        return;
    }

    if (reader.isInteger()) {
        if (const auto value = readInt32(reader)) {
            dumpLine(indent, QString::number(*value));
            reader.next();
            return;
        }
    } else if (reader.isString()) {
        if (const auto text = readText(reader)) {
            qDebug().noquote() << indent << "\"" << *text << "\"";
            return;
        }
    } else if (reader.isByteArray()) {
        if (const auto bytes = readBytes(reader)) {
            qDebug().noquote() << indent << "bstr[" << bytes->size() << "] " << bytes->toHex(' ');
            return;
        }
    } else if (reader.isBool()) {
        dumpLine(indent, reader.toBool() ? QStringLiteral("true") : QStringLiteral("false"));
        reader.next();
        return;
    }
    const qint64 before = reader.currentOffset();
    if (reader.isValid()) {
        reader.next();
        if (reader.currentOffset() != before) {
            dumpLine(indent, QStringLiteral("<unknown>"));
            return;
        }
    }
    dumpLine(indent, QStringLiteral("<decode error>"));
}

}  // namespace

int McubootSerialUpdater::cborEncodeUploadChunk(std::uint8_t* buffer, std::size_t buffer_size,
                                                const std::uint8_t* chunk, std::size_t chunk_length,
                                                std::uint32_t offset, std::uint32_t image_size, bool first)
{
    return encodeMap(buffer, buffer_size, [&](QCborStreamWriter& writer) {
        appendKey(writer, "data");
        writer.appendByteString(reinterpret_cast<const char*>(chunk), qsizetype(chunk_length));
        appendKey(writer, "off");
        writer.append(quint64(offset));
        if (first) {
            appendKey(writer, "len");
            writer.append(quint64(image_size));
            appendKey(writer, "image");
            writer.append(quint64(0));
        }
    });
}

int McubootSerialUpdater::cborEncodeEmptyMap(std::uint8_t* buffer, std::size_t buffer_size)
{
    return encodeMap(buffer, buffer_size, [](QCborStreamWriter&) {});
}

int McubootSerialUpdater::cborEncodeEchoRequest(std::uint8_t* buffer, std::size_t buffer_size, const char* text,
                                                std::size_t text_length)
{
    return encodeMap(buffer, buffer_size, [&](QCborStreamWriter& writer) {
        appendKey(writer, "d");
        writer.appendTextString(text, qsizetype(text_length));
    });
}

int McubootSerialUpdater::cborEncodeOtpRead(std::uint8_t* buffer, std::size_t buffer_size, std::uint32_t key)
{
    return encodeMap(buffer, buffer_size, [&](QCborStreamWriter& writer) {
        appendKey(writer, "key");
        writer.append(quint64(key));
    });
}

std::optional<std::int32_t> McubootSerialUpdater::cborDecodeMapInt(const QByteArray& payload, const char* key)
{
    return lookup(payload, key, readInt32);
}

std::optional<QByteArray> McubootSerialUpdater::cborDecodeMapBstr(const QByteArray& payload, const char* key)
{
    return lookup(payload, key, readBytes);
}

void McubootSerialUpdater::dumpCbor(const QByteArray& payload, const QString& label)
{
    qDebug() << "--- SMP CBOR" << label << "---";
    DumpState state{QCborStreamReader(payload)};
    dumpCborItem(state, QStringLiteral("  "));
    qDebug() << "--- end SMP CBOR" << label << "---";
}
