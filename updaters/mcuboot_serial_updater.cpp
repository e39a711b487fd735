#include "mcuboot_serial_updater.h"

McubootSerialUpdater::McubootSerialUpdater(const QString& firmware_path, uint32_t, bool, QString fw_target_type, QObject* parent)
    : FirmwareUpdaterBase(parent)
{
    firmware_path_ = firmware_path;
    fw_target_type_ = fw_target_type;
}

McubootSerialUpdater::~McubootSerialUpdater() = default;

bool McubootSerialUpdater::connect(const QString&) { return false; }
void McubootSerialUpdater::disconnect() {}
bool McubootSerialUpdater::upload(const QString&, std::function<void(int)>) { return false; }
void McubootSerialUpdater::reset() {}
bool McubootSerialUpdater::verifyDeviceId(const QList<uchar>&) { return fw_target_type_ == QLatin1String("service"); }

void McubootSerialUpdater::onStartUpdate() { startUpdate(Finish::InSlot); }

void McubootSerialUpdater::onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids,
                                       const bool& verify)
{
    connectToDevice(port_name, device_ids, verify, Release::OnRefusalAndDisconnect);
}

void McubootSerialUpdater::onDisconnectDevice() { disconnectDevice(Release::OnRefusalAndDisconnect); }
