/*
 * Runs the connect, disconnect and update sequences shared by the back-ends, which supply the
 * virtual steps such as connect, upload and reset, and turns each outcome into a signal.
 */
#include "firmware_updater_base.h"

FirmwareUpdaterBase::FirmwareUpdaterBase(QObject* parent) : QObject(parent)
{
    // A queued connection has to know the argument type at run time to copy it into the receiving
    // thread.
    qRegisterMetaType<ConnectionStatus>("ConnectionStatus");
}

FirmwareUpdaterBase::~FirmwareUpdaterBase() = default;

void FirmwareUpdaterBase::connectToDevice(const QString& port_name,
                                          const QList<uint8_t>& device_ids, bool verify,
                                          Release release)
{
    if (!connect(port_name)) {
        emit UpdateConnectionStatus(Disconnected);
        return;
    }
    if (!verify || verifyDeviceId(device_ids)) {
        emit UpdateConnectionStatus(Connected);
        return;
    }
    if (release == Release::OnRefusalAndDisconnect)
        disconnect();
    emit UpdateConnectionStatus(ConnectionError);
}

void FirmwareUpdaterBase::disconnectDevice(Release release)
{
    if (release == Release::OnRefusalAndDisconnect)
        disconnect();
    emit UpdateConnectionStatus(Disconnected);
}

void FirmwareUpdaterBase::startUpdate(Finish finish)
{
    emit UpdateStarted();
    auto progress = [this](int percent) { emit ProgressUpdate(percent); };
    const bool ok = upload(firmware_path_, progress);
    // UpdateFinished and the reset are both left to the back-end here, whatever upload() returned.
    if (finish == Finish::Elsewhere)
        return;
    if (ok)
        reset();
    emit UpdateFinished(ok);
}
