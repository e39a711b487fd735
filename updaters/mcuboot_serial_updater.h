#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "firmware_updater_base.h"

class QSerialPort;

// Writes the image into a device whose MCUboot bootloader runs in serial
// recovery mode: SMP requests with CBOR bodies, framed as base64 lines with a
// CRC-16, over an 8N1 serial port. Every operation blocks the calling (worker)
// thread while it waits for the device; one request is in flight at a time.
class McubootSerialUpdater : public FirmwareUpdaterBase {
    Q_OBJECT

public:
    static constexpr int kUploadChunkSize = 1483;
    static constexpr std::uint16_t kOtpGroupId = 64;

    McubootSerialUpdater(const QString& firmware_path, uint32_t baud_rate, bool verbose, QString fw_target_type, QObject* parent = nullptr);
    ~McubootSerialUpdater() override;

    bool connect(const QString& port) override;
    void disconnect() override;
    bool upload(const QString& path, std::function<void(int)> progress) override;
    void reset() override;
    bool verifyDeviceId(const QList<uchar>& ids) override;

    // Requests of the device. Each one takes the next sequence number.
    bool readImageState();
    std::optional<QByteArray> readOtpData(std::uint32_t key);
    std::optional<QString> readOtpKeyStr(std::uint32_t key);
    std::optional<std::uint8_t> readOtpKey(std::uint32_t key);
    bool eraseImage();
    QByteArray sendSmpCommand(std::uint8_t op, std::uint16_t group, std::uint8_t id, const QByteArray& body);

    // SMP serial transport. A line is 06 09, the base64 of the frame
    // (length, 8-byte header, CBOR payload, CRC-16/GENIBUS) and a line feed.
    QByteArray buildPacket(std::uint8_t op, std::uint16_t group, std::uint8_t id, const QByteArray& payload,
                           std::uint8_t sequence);
    // Everything the device sent back within the time-out, or empty (also
    // when no port is open).
    QByteArray sendAndReceive(const QByteArray& line, int timeout_ms);
    // The CBOR payload of the reply's frame; empty when there is no valid one.
    QByteArray parseResponse(const QByteArray& raw);
    static std::uint16_t crc16Ccitt(const std::uint8_t* data, std::size_t length, std::uint16_t init);

    // CBOR bodies. The encoders return the number of bytes written, or -1
    // when the buffer cannot hold the whole map.
    static int cborEncodeUploadChunk(std::uint8_t* buffer, std::size_t buffer_size, const std::uint8_t* chunk,
                                     std::size_t chunk_length, std::uint32_t offset, std::uint32_t image_size,
                                     bool first);
    static int cborEncodeEmptyMap(std::uint8_t* buffer, std::size_t buffer_size);
    static int cborEncodeEchoRequest(std::uint8_t* buffer, std::size_t buffer_size, const char* text,
                                     std::size_t text_length);
    // A reply's status code. The device may write any CBOR item there: an
    // integer wider than 32 bits, a tagged one, something else entirely.
    struct CborCode {
        std::optional<std::int32_t> value;  // when it is an integer that fits
        QString decimal;                    // of any integer; empty for other items
    };

    // Look a text key up among the entries of the top-level map only.
    static std::optional<std::int32_t> cborDecodeMapInt(const QByteArray& payload, const char* key);
    // Present whenever the key is, whatever its value; cborDecodeMapInt
    // cannot tell a value it does not read from a missing key.
    static std::optional<CborCode> cborDecodeMapCode(const QByteArray& payload, const char* key);
    static std::optional<QByteArray> cborDecodeMapBstr(const QByteArray& payload, const char* key);
    // What a reply says of its request: its first "rc", and whether the body
    // is a map that could be read to its end. Only a whole map may count as
    // success: one cut short or not read past a fault may hide its "rc".
    struct CborStatus {
        bool well_formed = false;
        std::optional<CborCode> rc;
    };
    static CborStatus cborDecodeStatus(const QByteArray& payload);
    static void dumpCbor(const QByteArray& payload, const QString& label);

public slots:
    void onStartUpdate() override;
    void onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids,
                           const bool& verify) override;
    void onDisconnectDevice() override;

private:
    enum class Reply { Payload, None, Unparsable };

    static int cborEncodeOtpRead(std::uint8_t* buffer, std::size_t buffer_size, std::uint32_t key);
    static QByteArray emptyMap();
    // One exchange: takes the next sequence number, sends, parses the reply.
    Reply request(std::uint8_t op, std::uint16_t group, std::uint8_t id, const QByteArray& body, int timeout_ms,
                  QByteArray& payload);
    bool hasPendingInput();
    // False also for a port that was closed as its device went (see
    // connect()); it is let go at the next disconnect().
    bool lineOpen() const;

    uint32_t baud_rate_;
    bool verbose_;
    QString fw_target_type_;
    QSerialPort* port_ = nullptr;
    std::uint8_t sequence_ = 0;
};
