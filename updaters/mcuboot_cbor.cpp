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
        // Qt hands out the magnitude, with -2^64 wrapped to 0.
        const quint64 magnitude = quint64(reader.toNegativeInteger());
        if (magnitude != 0 && magnitude <= kMax + 1)
            return std::int32_t(-qint64(magnitude));
    }
    return std::nullopt;
}

// Never fails: a key found is a code present, even when its value cannot be read.
std::optional<McubootSerialUpdater::CborCode> readCode(QCborStreamReader& reader)
{
    McubootSerialUpdater::CborCode code;
    code.value = readInt32(reader);
    if (reader.isUnsignedInteger()) {
        code.decimal = QString::number(reader.toUnsignedInteger());
    } else if (reader.isNegativeInteger()) {
        const quint64 magnitude = quint64(reader.toNegativeInteger());
        code.decimal = magnitude == 0 ? QStringLiteral("-18446744073709551616")
                                      : QLatin1Char('-') + QString::number(magnitude);
    }
    return code;
}

bool decoderOk(QCborStreamReader& reader) { return reader.lastError() == QCborError::NoError; }

// Passes over one whole item: a tag and the item it tags are one item, at any
// depth. Containers are walked without recursion, so no nesting can exhaust
// the stack, and strings by their bytes alone, so text that is not UTF-8 is
// passed over like any other. After a false result the reader is of no use:
// Qt leaves it inside a container it refused to enter.
bool skipItem(QCborStreamReader& reader)
{
    int open = 0;
    do {
        while (reader.isTag()) {
            if (!reader.next())
                return false;
        }
        if (reader.isContainer()) {
            if (!reader.enterContainer())
                return false;
            ++open;
        } else if (reader.isString() || reader.isByteArray()) {
            auto chunk = reader.readStringChunk(nullptr, 0);
            while (chunk.status == QCborStreamReader::Ok)
                chunk = reader.readStringChunk(nullptr, 0);
            if (chunk.status == QCborStreamReader::Error)
                return false;
        } else if (!reader.isValid() || !reader.next()) {
            return false;
        }
        while (open > 0 && decoderOk(reader) && !reader.hasNext()) {
            if (!reader.leaveContainer())
                return false;
            --open;
        }
    } while (open > 0 && decoderOk(reader));
    return decoderOk(reader);
}

// Moves past a map key; true when it is the wanted text. A text string written
// in chunks is the same name as one written whole; it is compared byte for
// byte, so a key that is not UTF-8 is merely another name.
std::optional<bool> passKey(QCborStreamReader& reader, const QByteArray& wanted)
{
    if (!reader.isString())
        return skipItem(reader) ? std::optional<bool>(false) : std::nullopt;
    QByteArray name(wanted.size(), Qt::Uninitialized);
    qsizetype read = 0;
    bool fits = true;
    for (;;) {
        // Qt copies what fits of a chunk and drops the rest without saying so.
        const qsizetype size = reader.currentStringChunkSize();
        fits = fits && size >= 0 && size <= name.size() - read;
        const auto chunk = fits ? reader.readStringChunk(name.data() + read, name.size() - read)
                                : reader.readStringChunk(nullptr, 0);
        if (chunk.status == QCborStreamReader::EndOfString)
            break;
        if (chunk.status == QCborStreamReader::Error)
            return std::nullopt;
        if (fits)
            read += chunk.data;
    }
    const bool match = fits && read == name.size() && name == wanted;
    // The wanted key is there even when what follows it cannot be read.
    if (!match && !decoderOk(reader))
        return std::nullopt;
    return match;
}

// Goes through the entries of the top-level map. At the value of each entry
// whose key is `wanted`, `visit` either takes it and ends the walk (true) or
// leaves it to be passed over (false). True when the map was read to its end
// with nothing undecodable in it.
template <typename Visit>
bool walkMap(QCborStreamReader& reader, const QByteArray& wanted, Visit visit)
{
    if (!reader.isMap() || !reader.enterContainer())
        return false;
    while (reader.hasNext()) {
        const auto found = passKey(reader, wanted);
        if (!found)
            return false;
        if (*found && visit())
            return false;
        if (!skipItem(reader))
            return false;
    }
    // Qt's loop ends at a map cut short as at a whole one; only the error tells.
    return decoderOk(reader) && reader.leaveContainer() && decoderOk(reader);
}

template <typename Value>
auto lookup(const QByteArray& payload, const char* key, Value decode) -> decltype(decode(std::declval<QCborStreamReader&>()))
{
    QCborStreamReader reader(payload);
    decltype(decode(reader)) result;
    // The search stops at the first match, even when its value cannot be read.
    walkMap(reader, QByteArray(key), [&] {
        result = decode(reader);
        return true;
    });
    return result;
}

// zcbor's decoder state, which the dump was first written against, holds three
// open containers; deeper ones are reported as undecodable and skipped.
constexpr int kMaxOpenContainers = 3;

struct DumpState {
    QCborStreamReader reader;
    int open = 0;
    // Set at the decoder's first error or failed skip; nothing is read after
    // it, as Qt may have left the reader inside a container it refused to enter.
    bool failed = false;

    bool ok()
    {
        failed = failed || !decoderOk(reader);
        return !failed;
    }
};

void dumpLine(const QString& indent, const QString& text)
{
    qDebug().noquote() << indent << text;
}

void dumpCborItem(DumpState& state, const QString& indent)
{
    QCborStreamReader& reader = state.reader;
    if (state.failed || (!reader.isValid() && reader.lastError() == QCborError::EndOfFile))
        return;
    // Qt reports a fault in what follows a string only once the string is read,
    // and keeps the string's type meanwhile.
    if (!state.ok()) {
        dumpLine(indent, QStringLiteral("<decode error>"));
        return;
    }

    const QString inner = indent + QStringLiteral("  ");
    if (reader.isArray() || reader.isMap()) {
        const bool array = reader.isArray();
        dumpLine(indent, array ? QStringLiteral("[") : QStringLiteral("{"));
        const bool too_deep = state.open >= kMaxOpenContainers;
        if (too_deep || !reader.enterContainer()) {
            dumpLine(inner, array ? QStringLiteral("<array decode error>") : QStringLiteral("<map decode error>"));
            state.failed = !too_deep || !skipItem(reader);
        } else {
            ++state.open;
            for (int i = 0; state.ok() && reader.hasNext(); ++i) {
                const qint64 before = reader.currentOffset();
                QString item_indent;
                if (array) {
                    item_indent = inner + QStringLiteral("[%1] ").arg(i);
                } else {
                    QString key;
                    if (const auto text = readText(reader)) {
                        key = *text;
                    } else if (!state.ok()) {
                        break;
                    } else if (skipItem(reader)) {
                        key = QStringLiteral("<?>");
                    } else {
                        state.failed = true;
                        break;
                    }
                    item_indent = inner + key + QStringLiteral(": ");
                }
                dumpCborItem(state, item_indent);
                if (reader.currentOffset() == before)
                    state.failed = true;
            }
            if (state.ok())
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
    if (state.ok() && skipItem(reader)) {
        dumpLine(indent, QStringLiteral("<unknown>"));
        return;
    }
    state.failed = true;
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

std::optional<McubootSerialUpdater::CborCode> McubootSerialUpdater::cborDecodeMapCode(const QByteArray& payload,
                                                                                     const char* key)
{
    return lookup(payload, key, readCode);
}

McubootSerialUpdater::CborStatus McubootSerialUpdater::cborDecodeStatus(const QByteArray& payload)
{
    CborStatus status;
    QCborStreamReader reader(payload);
    status.well_formed = walkMap(reader, QByteArrayLiteral("rc"), [&] {
        if (!status.rc)
            status.rc = readCode(reader);
        return false;
    });
    return status;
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
