#include "uart_firmware_updater.h"

UartFirmwareUpdater::UartFirmwareUpdater(const QString& firmware_path, unsigned start_address, unsigned programming_address, unsigned otp_address, unsigned long otp_size, unsigned boot_mode_address, const QString& fw_target_type, QObject* parent)
    : FirmwareUpdaterBase(parent)
{
    firmware_path_ = firmware_path;
    fw_target_type_ = fw_target_type;
}

UartFirmwareUpdater::~UartFirmwareUpdater() = default;

bool UartFirmwareUpdater::connect(const QString&) { return false; }
void UartFirmwareUpdater::disconnect() {}
bool UartFirmwareUpdater::upload(const QString&, std::function<void(int)>) { return false; }
void UartFirmwareUpdater::reset() {}
bool UartFirmwareUpdater::verifyDeviceId(const QList<uchar>&) { return fw_target_type_ == QLatin1String("service"); }

void UartFirmwareUpdater::onStartUpdate() { startUpdate(Finish::InSlot); }

void UartFirmwareUpdater::onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids,
                                       const bool& verify)
{
    connectToDevice(port_name, device_ids, verify, Release::OnRefusalAndDisconnect);
}

void UartFirmwareUpdater::onDisconnectDevice() { disconnectDevice(Release::OnRefusalAndDisconnect); }
