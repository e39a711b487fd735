#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

enum ConnectionStatus : int {
    Connected = 0,
    Disconnected = 1,
    ConnectionError = 2,
};
Q_DECLARE_METATYPE(ConnectionStatus)

// What the window sees of an update back-end. The back-ends live in the
// window's worker thread and answer only through the signals below.
class FirmwareUpdaterBase : public QObject {
    Q_OBJECT

public:
    // The slot logic is shared by all ways. A way that holds nothing per
    // connection (USB) releases nothing on refusal or on disconnect, and a
    // way whose update outlives the slot (USB) reports its end itself.
    enum class Release { OnRefusalAndDisconnect, Never };
    enum class Finish { InSlot, Elsewhere };

    explicit FirmwareUpdaterBase(QObject* parent);
    ~FirmwareUpdaterBase() override;

    virtual bool connect(const QString& port) = 0;
    virtual void disconnect() = 0;
    virtual bool upload(const QString& path, std::function<void(int)> progress) = 0;
    virtual void reset() = 0;
    virtual bool verifyDeviceId(const QList<uchar>& ids) = 0;

signals:
    void UpdateStarted();
    void UpdateFinished(bool status);
    void EraseStarted();
    void EraseFinished();
    void ProgressUpdate(int percent);
    void UpdateConnectionStatus(ConnectionStatus status);

public slots:
    virtual void onStartUpdate() = 0;
    virtual void onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids,
                                   const bool& verify) = 0;
    virtual void onDisconnectDevice() = 0;

protected:
    void connectToDevice(const QString& port_name, const QList<uint8_t>& device_ids, bool verify,
                         Release release);
    void disconnectDevice(Release release);
    void startUpdate(Finish finish);

    QString firmware_path_;
};
