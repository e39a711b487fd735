#pragma once

#include <cstdint>

#include "firmware_updater_base.h"

// Placeholder until the device work of this way lands: it never connects.
class UartFirmwareUpdater : public FirmwareUpdaterBase {
    Q_OBJECT

public:
    UartFirmwareUpdater(const QString& firmware_path, unsigned start_address, unsigned programming_address, unsigned otp_address, unsigned long otp_size, unsigned boot_mode_address, const QString& fw_target_type, QObject* parent = nullptr);
    ~UartFirmwareUpdater() override;

    bool connect(const QString& port) override;
    void disconnect() override;
    bool upload(const QString& path, std::function<void(int)> progress) override;
    void reset() override;
    bool verifyDeviceId(const QList<uchar>& ids) override;

public slots:
    void onStartUpdate() override;
    void onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids,
                           const bool& verify) override;
    void onDisconnectDevice() override;

private:
    QString fw_target_type_;
};
