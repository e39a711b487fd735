/*
 * Talks to a device's boot loader over a serial port: probes it, checks its model, sends it a
 * firmware image in chunks, and can erase, reset or pass on raw commands. Nearly every command
 * goes through request(), which frames a CBOR body, waits for the answer and sorts it into no
 * reply, unparsable or payload. The caller then judges the payload, looking at the device's return
 * code before trusting anything else in it. The open port and the running sequence number are
 * shared by all commands, so connect() has to succeed before the rest is of use.
 */
#include "mcuboot_serial_updater.h"

#include <QDebug>
#include <QFile>
#include <QSerialPort>
#include <QThread>

#include <array>
#include <limits>

#include "otp/otp_keys.h"
#include "serial_port_gone.h"

namespace {

constexpr std::uint8_t kOpRead = 0;
constexpr std::uint8_t kOpWrite = 2;
constexpr std::uint16_t kGroupOs = 0;
constexpr std::uint16_t kGroupImage = 1;
constexpr std::uint8_t kIdImageState = 0;
constexpr std::uint8_t kIdImageUpload = 1;
constexpr std::uint8_t kIdImageErase = 5;
// Equal to kIdImageErase without clashing, because an id counts only within its group: image
// there, OS here.
constexpr std::uint8_t kIdReset = 5;
constexpr std::uint8_t kIdOtpRead = 0;

constexpr int kProbeTimeoutMs = 2000;
constexpr int kFirstChunkTimeoutMs = 10000;
constexpr int kChunkTimeoutMs = 3000;
constexpr int kEraseTimeoutMs = 30000;
constexpr int kRawCommandTimeoutMs = 5000;

constexpr int kRcNotFound = 5;
// A device whose "off" keeps not moving forward would otherwise be asked for
// the same part of the image for ever.
constexpr int kMaxRepliesWithoutProgress = 3;
// A device may also send the upload back and forth, or creep on a few bytes at
// a time, without ever being stuck. Bounding the requests by the image's size
// ends every such upload, whatever the offsets do, and still leaves room for
// three whole restarts; counting rewinds alone would not stop a creeping one.
constexpr int kMaxRequestsPerChunk = 4;

// A code that is present fails its step unless it is the integer 0: one too
// wide for 32 bits, tagged, or of another type must not read as success.
bool refused(const McubootSerialUpdater::CborStatus& status) { return status.rc && status.rc->value != 0; }

QString shown(const McubootSerialUpdater::CborCode& rc)
{
    // The decimal text is also filled for integers too wide for 32 bits, so a code of 4294967296
    // is logged as such although its value is empty.
    return rc.decimal.isEmpty() ? QStringLiteral("(not an integer)") : rc.decimal;
}

// The verdict of a request whose warnings are always shown, under its name.
bool accepted(const QByteArray& payload, const char* operation)
{
    const auto status = McubootSerialUpdater::cborDecodeStatus(payload);
    const QString prefix = QStringLiteral("McubootSerialUpdater::%1: ").arg(QLatin1String(operation));
    // The code is tested before the form: a reply that carries a readable rc and is damaged
    // further on is then reported with that rc, which says more than "malformed".
    if (refused(status)) {
        qWarning().noquote() << prefix + QStringLiteral("rc=") << shown(*status.rc);
        return false;
    }
    if (!status.well_formed) {
        qWarning().noquote() << prefix + QStringLiteral("malformed reply");
        return false;
    }
    return true;
}

QByteArray bytesOf(const std::uint8_t* data, int size)
{
    return QByteArray(reinterpret_cast<const char*>(data), size);
}

}  // namespace

McubootSerialUpdater::McubootSerialUpdater(const QString& firmware_path, uint32_t baud_rate, bool verbose,
                                           QString fw_target_type, QObject* parent)
    : FirmwareUpdaterBase(parent), baud_rate_(baud_rate), verbose_(verbose), fw_target_type_(std::move(fw_target_type))
{
    firmware_path_ = firmware_path;
}

McubootSerialUpdater::~McubootSerialUpdater()
{
    // Virtual dispatch in a destructor stops at this class anyway; the qualified name says so
    // openly. The port is closed here rather than left to QObject's deletion of children.
    McubootSerialUpdater::disconnect();
}

bool McubootSerialUpdater::lineOpen() const
{
    // Both halves are needed: port_ is null after disconnect(), but stays set on a closed port
    // when the device has gone away.
    return port_ && port_->isOpen();
}

QByteArray McubootSerialUpdater::emptyMap()
{
    // The empty map takes two bytes, its start and its end mark, so eight are ample. Should
    // encoding fail, the result is an empty array, which reset() takes as a sign to send nothing.
    std::array<std::uint8_t, 8> buffer{};
    const int size = cborEncodeEmptyMap(buffer.data(), buffer.size());
    return size < 0 ? QByteArray() : bytesOf(buffer.data(), size);
}

McubootSerialUpdater::Reply McubootSerialUpdater::request(std::uint8_t op, std::uint16_t group, std::uint8_t id,
                                                          const QByteArray& body, int timeout_ms,
                                                          QByteArray& payload)
{
    // The sequence number is used up by each request, answered or not, so a repeated command goes
    // out under a new one.
    const QByteArray line = buildPacket(op, group, id, body, sequence_++);
    const QByteArray raw = sendAndReceive(line, timeout_ms);
    if (raw.isEmpty())
        return Reply::None;
    // From here on payload is overwritten, even when the answer turns out unparsable. Callers may
    // read it only after Reply::Payload, and it is then never empty.
    payload = parseResponse(raw);
    return payload.isEmpty() ? Reply::Unparsable : Reply::Payload;
}

bool McubootSerialUpdater::connect(const QString& port_name)
{
    // A port left open would keep the device busy; start clean.
    disconnect();
    port_ = new QSerialPort(port_name, this);
    port_->setBaudRate(qint32(baud_rate_), QSerialPort::AllDirections);
    port_->setDataBits(QSerialPort::Data8);
    port_->setParity(QSerialPort::NoParity);
    port_->setStopBits(QSerialPort::OneStop);
    port_->setFlowControl(QSerialPort::NoFlowControl);
    if (!port_->open(QIODevice::ReadWrite)) {
        delete port_;
        port_ = nullptr;
        return false;
    }
    // Also while this thread idles between the window's requests; the steps
    // asked of a closed port then fail without touching it.
    closeSerialPortWhenGone(port_);
    // Bytes left from before the connection could be mistaken for the answer to the probe. What is
    // buffered is dropped, the pause lets late bytes arrive, and readAll() throws those away too.
    port_->clear(QSerialPort::AllDirections);
    QThread::msleep(100);
    hasPendingInput();
    port_->readAll();
    // An open port proves only that the port exists. The connection counts once the device has
    // answered the image state request with a whole reply and no error code.
    if (readImageState())
        return true;
    disconnect();
    return false;
}

void McubootSerialUpdater::disconnect()
{
    if (!port_)
        return;
    port_->close();
    // Deletion waits for the event loop, so the port object outlives a handler of its own that may
    // still be running. Clearing port_ at once makes a second call harmless, which connect() and
    // the destructor rely on.
    port_->deleteLater();
    port_ = nullptr;
}

bool McubootSerialUpdater::readImageState()
{
    if (!lineOpen())
        return false;
    QByteArray payload;
    switch (request(kOpRead, kGroupImage, kIdImageState, emptyMap(), kProbeTimeoutMs, payload)) {
    case Reply::None:
        if (verbose_)
            qWarning() << "McubootSerialUpdater::readImageState: no response from device";
        return false;
    case Reply::Unparsable:
        if (verbose_)
            qWarning() << "McubootSerialUpdater::readImageState: parse error";
        return false;
    case Reply::Payload:
        break;
    }
    if (verbose_)
        dumpCbor(payload, QStringLiteral("image-state"));
    return accepted(payload, "readImageState");
}

bool McubootSerialUpdater::upload(const QString& path, std::function<void(int)> progress)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "McubootSerialUpdater: cannot open" << path;
        return false;
    }
    // Offsets are 32-bit signed: a larger file is refused before it is read.
    const qint64 size = file.size();
    if (size > std::numeric_limits<std::int32_t>::max()) {
        qWarning() << "McubootSerialUpdater: image file too large" << path;
        return false;
    }
    // A truncated image would be uploaded, started and reported done.
    const QByteArray image = file.read(size);
    if (file.error() != QFileDevice::NoError || image.size() != size) {
        qWarning() << "McubootSerialUpdater: image file could not be read whole" << path;
        return false;
    }
    const std::int32_t total = std::int32_t(image.size());
    // Numbering starts afresh with each upload, whatever the probe and the OTP reads have used up
    // before.
    sequence_ = 0;
    // Sending nothing would end in a reset and "DONE" with the old firmware.
    if (total == 0) {
        qWarning() << "McubootSerialUpdater: image file is empty" << path;
        return false;
    }

    std::array<std::uint8_t, 2048> buffer{};
    std::int32_t offset = 0;
    int without_progress = 0;
    // Rounded up, so that a short last chunk counts as well. If chunks were 100 bytes, an image of
    // 250 would need 2 + 1 = 3 of them and be allowed 12 requests.
    const int chunks = total / kUploadChunkSize + (total % kUploadChunkSize != 0 ? 1 : 0);
    const int max_requests = kMaxRequestsPerChunk * chunks;
    for (int requests = 0; offset < total; ++requests) {
        // Tested before sending and only while bytes are missing, so an upload that completes with
        // its very last permitted request still succeeds.
        if (requests == max_requests) {
            if (verbose_)
                qWarning() << "McubootSerialUpdater: upload does not complete within" << max_requests
                           << "requests, at offset" << offset;
            return false;
        }
        const std::int32_t length = std::min<std::int32_t>(kUploadChunkSize, total - offset);
        // Decided by the offset and not by the request count: a device that goes back to 0 is sent
        // the image length again and gets the longer timeout.
        const bool first = offset == 0;
        const int encoded = cborEncodeUploadChunk(
            buffer.data(), buffer.size(), reinterpret_cast<const std::uint8_t*>(image.constData()) + offset,
            std::size_t(length), std::uint32_t(offset), std::uint32_t(total), first);
        if (encoded < 0) {
            if (verbose_)
                qWarning() << "McubootSerialUpdater: cbor encode error at offset" << offset;
            return false;
        }
        QByteArray payload;
        switch (request(kOpWrite, kGroupImage, kIdImageUpload, bytesOf(buffer.data(), encoded),
                        first ? kFirstChunkTimeoutMs : kChunkTimeoutMs, payload)) {
        case Reply::None:
            if (verbose_)
                qWarning() << "McubootSerialUpdater: no response for upload packet at offset" << offset;
            return false;
        case Reply::Unparsable:
            if (verbose_)
                qWarning() << "McubootSerialUpdater: failed to parse response for upload packet at offset" << offset;
            return false;
        case Reply::Payload:
            break;
        }
        const auto status = cborDecodeStatus(payload);
        if (refused(status)) {
            if (verbose_)
                qWarning().noquote() << "McubootSerialUpdater: device returned error code" << shown(*status.rc)
                                     << "for upload packet at offset" << offset;
            return false;
        }
        if (!status.well_formed) {
            if (verbose_)
                qWarning() << "McubootSerialUpdater: malformed reply for upload packet at offset" << offset;
            return false;
        }
        const auto reply_offset = cborDecodeMapInt(payload, "off");
        // A reply without an "off" that reads as a 32-bit integer counts as acceptance of the
        // whole chunk. Otherwise the device decides where to go on, which may be further back.
        const std::int32_t next = reply_offset ? *reply_offset : offset + length;
        // A negative offset would point before the image.
        if (next < 0) {
            if (verbose_)
                qWarning() << "McubootSerialUpdater: invalid offset" << next << "for upload packet at offset" << offset;
            return false;
        }
        // Standing still and going back both count, and one step forward clears the count. At
        // offset 1000, three replies in a row of 1000 give 1, 2, 3 and end the upload.
        without_progress = next > offset ? 0 : without_progress + 1;
        if (without_progress >= kMaxRepliesWithoutProgress) {
            if (verbose_)
                qWarning() << "McubootSerialUpdater: device does not advance the offset at" << offset;
            return false;
        }
        offset = next;
        // The product needs 64 bits: at offset 30000000 it is 3000000000, beyond a 32-bit int. The
        // division is sound because an empty image was turned away above.
        if (progress)
            progress(int(qint64(offset) * 100 / total));
    }
    return true;
}

void McubootSerialUpdater::reset()
{
    if (!lineOpen())
        return;
    const QByteArray body = emptyMap();
    if (body.isEmpty())
        return;
    // Sent without waiting for a reply, so nothing here tells whether the device obeyed. flush()
    // pushes the bytes out now instead of leaving them to the event loop.
    port_->write(buildPacket(kOpWrite, kGroupOs, kIdReset, body, sequence_++));
    port_->flush();
}

bool McubootSerialUpdater::verifyDeviceId(const QList<uchar>& ids)
{
    // For this target the ids are not looked at and the device is not asked, so any device that
    // answered the probe is accepted.
    if (fw_target_type_ == QLatin1String("service"))
        return true;
    const auto model = readOtpData(otp::kOtpKeyModelId);
    if (!model) {
        if (verbose_)
            qWarning() << "McubootSerialUpdater::verifyDeviceId: failed to read model ID from OTP";
        return false;
    }
    // at(0) needs no check of its own, as readOtpData() never returns an empty array. Only the
    // first byte is compared with the ids.
    const uchar model_id = uchar(model->at(0));
    if (verbose_) {
        // Costs one more request and serves the log alone; failing to read the serial number does
        // not change the verdict.
        if (const auto serial = readOtpKeyStr(otp::kOtpKeySerialNumber))
            qDebug() << "McubootSerialUpdater::verifyDeviceId: device model ID" << int(model_id) << "serial number"
                     << *serial;
    }
    if (ids.contains(model_id)) {
        if (verbose_)
            qDebug() << "McubootSerialUpdater::verifyDeviceId: model ID" << int(model_id) << "OK";
        return true;
    }
    if (verbose_)
        qWarning() << "McubootSerialUpdater::verifyDeviceId: model ID mismatch:" << int(model_id);
    return false;
}

std::optional<QByteArray> McubootSerialUpdater::readOtpData(std::uint32_t key)
{
    if (!lineOpen())
        return std::nullopt;
    // Enough for any key: two map marks, four bytes for the name "key" and at most five for a
    // 32-bit number make 11.
    std::array<std::uint8_t, 16> buffer{};
    const int encoded = cborEncodeOtpRead(buffer.data(), buffer.size(), key);
    if (encoded < 0) {
        qWarning() << "McubootSerialUpdater::readOtpData: cbor encode error";
        return std::nullopt;
    }
    QByteArray payload;
    switch (request(kOpRead, kOtpGroupId, kIdOtpRead, bytesOf(buffer.data(), encoded), kProbeTimeoutMs, payload)) {
    case Reply::None:
        qWarning() << "McubootSerialUpdater::readOtpData: no response";
        return std::nullopt;
    case Reply::Unparsable:
        qWarning() << "McubootSerialUpdater::readOtpData: parse error";
        return std::nullopt;
    case Reply::Payload:
        break;
    }
    const auto status = cborDecodeStatus(payload);
    if (refused(status)) {
        // A key that was never written is an ordinary answer and is logged quietly, but the caller
        // gets the same empty result as for a failure.
        if (status.rc->value == kRcNotFound)
            qDebug() << QStringLiteral("McubootSerialUpdater::readOtpData: key 0x%1 not found in OTP").arg(key, 0, 16);
        else
            qWarning().noquote() << "McubootSerialUpdater::readOtpData: rc=" << shown(*status.rc);
        return std::nullopt;
    }
    if (!status.well_formed) {
        qWarning() << "McubootSerialUpdater::readOtpData: malformed reply";
        return std::nullopt;
    }
    const auto data = cborDecodeMapBstr(payload, "data");
    // Empty data is turned into a failure here, which lets verifyDeviceId() and readOtpKey() take
    // the first byte unchecked.
    if (!data || data->isEmpty()) {
        qWarning() << "McubootSerialUpdater::readOtpData: 'data' key not found or empty";
        return std::nullopt;
    }
    return data;
}

std::optional<QString> McubootSerialUpdater::readOtpKeyStr(std::uint32_t key)
{
    const auto data = readOtpData(key);
    if (!data)
        return std::nullopt;
    // The text ends at the first zero byte, so "AB12" padded with zeros gives "AB12"; without a
    // zero all bytes are used. Data that starts with a zero gives an empty string, not a missing
    // value.
    const qsizetype end = data->indexOf('\0');
    return QString::fromLatin1(end < 0 ? *data : data->left(end));
}

std::optional<std::uint8_t> McubootSerialUpdater::readOtpKey(std::uint32_t key)
{
    const auto data = readOtpData(key);
    if (!data)
        return std::nullopt;
    return std::uint8_t(data->at(0));
}

bool McubootSerialUpdater::eraseImage()
{
    if (!lineOpen())
        return false;
    QByteArray payload;
    switch (request(kOpWrite, kGroupImage, kIdImageErase, emptyMap(), kEraseTimeoutMs, payload)) {
    case Reply::None:
        qWarning() << "McubootSerialUpdater::eraseImage: no response (timeout)";
        return false;
    case Reply::Unparsable:
        qWarning() << "McubootSerialUpdater::eraseImage: parse error";
        return false;
    case Reply::Payload:
        break;
    }
    dumpCbor(payload, QStringLiteral("image-erase"));
    if (!accepted(payload, "eraseImage"))
        return false;
    qDebug() << "McubootSerialUpdater::eraseImage: success";
    return true;
}

QByteArray McubootSerialUpdater::sendSmpCommand(std::uint8_t op, std::uint16_t group, std::uint8_t id,
                                                const QByteArray& body)
{
    if (!lineOpen())
        return {};
    QByteArray payload;
    // An empty body is replaced by an empty map, so the command still carries valid CBOR.
    switch (request(op, group, id, body.isEmpty() ? emptyMap() : body, kRawCommandTimeoutMs, payload)) {
    case Reply::None:
        qWarning() << "McubootSerialUpdater::sendSmpCommand: no response"
                   << "group=" << group << "cmd=" << int(id);
        return {};
    case Reply::Unparsable:
        qWarning() << "McubootSerialUpdater::sendSmpCommand: parse error";
        return {};
    case Reply::Payload:
        break;
    }
    dumpCbor(payload, QStringLiteral("raw-cmd g%1/c%2").arg(int(group)).arg(int(id)));
    // Returned without looking at "rc": a refusal by the device comes back as a normal payload for
    // the caller to judge. An empty array means that no usable reply came.
    return payload;
}

// The upload runs to its end inside this slot, so the thread handles no other queued request
// meanwhile, and UpdateFinished is emitted before it returns.
void McubootSerialUpdater::onStartUpdate() { startUpdate(Finish::InSlot); }

void McubootSerialUpdater::onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids,
                                             const bool& verify)
{
    // A device with the wrong model has its port closed again, leaving it free for another
    // attempt.
    connectToDevice(port_name, device_ids, verify, Release::OnRefusalAndDisconnect);
}

void McubootSerialUpdater::onDisconnectDevice() { disconnectDevice(Release::OnRefusalAndDisconnect); }
