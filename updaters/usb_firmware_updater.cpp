#include "usb_firmware_updater.h"

#include <QDebug>
#include <QFileInfo>

#include "otp/model_id_check.h"

UsbFirmwareUpdater::UsbFirmwareUpdater(const QString& firmware_path, const QString& dfu_util_path, unsigned programming_address, unsigned otp_address, unsigned long otp_size, const QString& fw_target_type, QObject* parent)
    : FirmwareUpdaterBase(parent),
      programming_address_(programming_address),
      otp_address_(otp_address),
      otp_size_(otp_size),
      fw_target_type_(fw_target_type)
{
    firmware_path_ = firmware_path;
    // A Qt child too, so that it moves with the back-end into the worker thread.
    dfu_updater_ = std::make_unique<stm32_updater::Stm32DfuUtilUpdater>(this, QString::fromLatin1(kDfuDevice), dfu_util_path);

    using Driver = stm32_updater::Stm32DfuUtilUpdater;
    QObject::connect(dfu_updater_.get(), &Driver::EraseStarted, this, &FirmwareUpdaterBase::EraseStarted);
    QObject::connect(dfu_updater_.get(), &Driver::EraseFinished, this, &FirmwareUpdaterBase::EraseFinished);
    QObject::connect(dfu_updater_.get(), &Driver::ProgressUpdate, this, &FirmwareUpdaterBase::ProgressUpdate);
    QObject::connect(dfu_updater_.get(), &Driver::UpdateFinished, this, &FirmwareUpdaterBase::UpdateFinished);
}

UsbFirmwareUpdater::~UsbFirmwareUpdater() = default;

// dfu-util opens the device anew on every run: there is nothing to hold.
bool UsbFirmwareUpdater::connect(const QString&) { return true; }
void UsbFirmwareUpdater::disconnect() {}

// Progress arrives through the driver's forwarded signals.
bool UsbFirmwareUpdater::upload(const QString& path, std::function<void(int)>)
{
    // dfu-util downloads an empty file "successfully": the device would be
    // left as it was under "DONE".
    const QFileInfo image(path);
    if (image.isFile() && image.size() == 0) {
        qWarning() << "UsbFirmwareUpdater: image file is empty" << path;
        emit UpdateFinished(false);
        return false;
    }
    return dfu_updater_->Update(path.toStdString(), programming_address_);
}

// dfu-util's leave request starts the new firmware.
void UsbFirmwareUpdater::reset() {}

bool UsbFirmwareUpdater::verifyDeviceId(const QList<uchar>& ids)
{
    if (fw_target_type_ == QLatin1String("service"))
        return true;
    return checkModelIdInOtp(dfu_updater_->GetOtp(otp_address_, otp_size_), ids);
}

void UsbFirmwareUpdater::onStartUpdate() { startUpdate(Finish::Elsewhere); }

void UsbFirmwareUpdater::onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids,
                                       const bool& verify)
{
    connectToDevice(port_name, device_ids, verify, Release::Never);
}

void UsbFirmwareUpdater::onDisconnectDevice() { disconnectDevice(Release::Never); }
