#pragma once

#include <cstdint>
#include <memory>

#include "firmware_updater_base.h"
#include "stm32_dfu_util_updater.h"

// The USB DFU way: everything that touches the device is a dfu-util run, so
// the back-end holds no connection; the driver's signals are its own.
class UsbFirmwareUpdater : public FirmwareUpdaterBase {
    Q_OBJECT

public:
    UsbFirmwareUpdater(const QString& firmware_path, const QString& dfu_util_path, unsigned programming_address, unsigned otp_address, unsigned long otp_size, const QString& fw_target_type, QObject* parent = nullptr);
    ~UsbFirmwareUpdater() override;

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
    static constexpr char kDfuDevice[] = "0483:df11";

    std::unique_ptr<stm32_updater::Stm32DfuUtilUpdater> dfu_updater_;
    std::uint32_t programming_address_;
    std::uint32_t otp_address_;
    unsigned long otp_size_;
    QString fw_target_type_;
};
