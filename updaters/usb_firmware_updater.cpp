#include "usb_firmware_updater.h"

UsbFirmwareUpdater::UsbFirmwareUpdater(const QString& firmware_path, const QString& dfu_util_path, unsigned programming_address, unsigned otp_address, unsigned long otp_size, const QString& fw_target_type, QObject* parent)
    : FirmwareUpdaterBase(parent)
{
    firmware_path_ = firmware_path;
    fw_target_type_ = fw_target_type;
}

UsbFirmwareUpdater::~UsbFirmwareUpdater() = default;

bool UsbFirmwareUpdater::connect(const QString&) { return false; }
void UsbFirmwareUpdater::disconnect() {}
bool UsbFirmwareUpdater::upload(const QString&, std::function<void(int)>) { return false; }
void UsbFirmwareUpdater::reset() {}
bool UsbFirmwareUpdater::verifyDeviceId(const QList<uchar>&) { return fw_target_type_ == QLatin1String("service"); }

void UsbFirmwareUpdater::onStartUpdate() { startUpdate(Finish::Elsewhere); }

void UsbFirmwareUpdater::onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids,
                                       const bool& verify)
{
    connectToDevice(port_name, device_ids, verify, Release::Never);
}

void UsbFirmwareUpdater::onDisconnectDevice() { disconnectDevice(Release::Never); }
