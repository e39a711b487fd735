/*
 * Runs a firmware update over a serial port by driving a bootloader client whose traffic passes
 * through a UartInterface to a Uart in its own thread. connect() has to succeed before upload(),
 * reset() or the OTP read, because until then the interface's signals reach no Uart. The interface
 * and client live as long as the updater, while the port and its thread are made anew for each
 * connection.
 */
#include "uart_firmware_updater.h"

#include <fmt/core.h>

#include <QFile>

#include <algorithm>
#include <span>
#include <vector>

#include "error/exception_string.h"
#include "otp/model_id_check.h"
#include "stm32_updater/flash_configs.h"

namespace {

// The client writes the image's last 8 bytes last, so it needs at least that.
constexpr qsizetype kMinimumImageSize = 8;

// No chip the client knows holds more, so a larger file is no image of ours;
// reading stops there, as a device file would never end.
constexpr qint64 largestFlash()
{
    // The end address is inclusive, hence the 1: a flash from 0x08000000 to 0x0800FFFF gives
    // 0xFFFF + 1 = 65536 bytes.
    qint64 largest = 0;
    for (const stm32_updater::FlashConfig& config : stm32_updater::flash_configs)
        largest = std::max(largest, qint64(config.flash_end) - qint64(config.flash_start) + 1);
    return largest;
}
constexpr qint64 kMaximumImageSize = largestFlash();

}  // namespace

UartFirmwareUpdater::UartFirmwareUpdater(const QString& firmware_path, unsigned start_address,
                                         unsigned programming_address, unsigned otp_address,
                                         unsigned long otp_size, unsigned boot_mode_address,
                                         const QString& fw_target_type, QObject* parent)
    : FirmwareUpdaterBase(parent),
      start_address_(start_address),
      programming_address_(programming_address),
      otp_address_(otp_address),
      otp_size_(otp_size),
      boot_mode_address_(boot_mode_address),
      fw_target_type_(fw_target_type),
      dispatcher_(std::span<const SubsystemId>{}, 1)
{
    firmware_path_ = firmware_path;
    // Made in the body because both constructors are handed members that the header declares after
    // these pointers; by now those members exist.
    uart_interface_ = std::make_unique<UartInterface>(&tx_semaphore_, this);
    uart_updater_ = std::make_unique<stm32_updater::Stm32UartUpdater>(
        [](bool) {}, [](bool) {}, *uart_interface_, dispatcher_, update_mutex_, 1, false);
}

UartFirmwareUpdater::~UartFirmwareUpdater()
{
    releaseSerialThread();
}

// The finished signal triggers the deferred delete of the Uart, which Qt carries out before wait()
// returns. Without the wait, reset() would destroy a running QThread, which aborts the program.
void UartFirmwareUpdater::releaseSerialThread()
{
    if (!uart_thread_)
        return;
    uart_thread_->quit();
    uart_thread_->wait();
    uart_thread_.reset();
    // The serial object went with its thread.
    uart_ = nullptr;
}

bool UartFirmwareUpdater::connect(const QString& port)
{
    if (uart_thread_)
        disconnect();
    // No parent, as Qt refuses to move an object that has one to another thread.
    auto uart = std::make_unique<Uart>(port, kBaudRate, &tx_semaphore_, nullptr);
    // As when the bootloader does not answer: the window offers the port again.
    if (!uart->isOpen())
        return false;
    uart_thread_ = std::make_unique<QThread>();
    uart_ = uart.release();
    uart_->moveToThread(uart_thread_.get());
    uart_thread_->start(QThread::InheritPriority);
    QObject::connect(uart_thread_.get(), &QThread::finished, uart_, &QObject::deleteLater);
    // The Uart now belongs to another thread, so these calls are queued there and the client can
    // block in Transmit() while the port writes. Both must be in place before ConnectDevice() uses
    // the interface.
    QObject::connect(uart_interface_.get(), &UartInterface::TransmitData, uart_, &Uart::onTransmit);
    QObject::connect(uart_interface_.get(), &UartInterface::SetRxCallback, uart_, &Uart::onSetRxCallback);
    if (uart_updater_->ConnectDevice())
        return true;
    // As after a refusal: nothing holds the line while the window waits, and
    // the next offer opens it anew.
    disconnect();
    return false;
}

void UartFirmwareUpdater::disconnect()
{
    if (uart_thread_) {
        // The class's own connect() and disconnect() hide QObject's, so the qualified name is
        // needed.
        QObject::disconnect(uart_interface_.get(), &UartInterface::TransmitData, uart_, &Uart::onTransmit);
        QObject::disconnect(uart_interface_.get(), &UartInterface::SetRxCallback, uart_, &Uart::onSetRxCallback);
    }
    releaseSerialThread();
}

bool UartFirmwareUpdater::upload(const QString& path, std::function<void(int)> progress)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fmt::print("File {} not found/could not be opened\n", path.toLocal8Bit().toStdString());
        std::fflush(stdout);
        return false;
    }
    const auto tooLarge = [&path] {
        fmt::print("File {} is larger than the largest flash ({} bytes)\n", path.toLocal8Bit().toStdString(),
                   kMaximumImageSize);
        std::fflush(stdout);
        return false;
    };
    if (file.size() > kMaximumImageSize)
        return tooLarge();
    // The extra byte tells a file of exactly the maximum size from a longer one, even where size()
    // reports 0, as it does for a device file.
    QByteArray image = file.read(kMaximumImageSize + 1);
    if (file.error() != QFileDevice::NoError) {
        fmt::print("File {} could not be read\n", path.toLocal8Bit().toStdString());
        std::fflush(stdout);
        return false;
    }
    if (image.size() > kMaximumImageSize)
        return tooLarge();
    // The image's last word carries the MCU id on the device; a file whose
    // length is a multiple of 4 gives its own last word for it.
    while (image.size() % 4 != 0)
        image.append('\0');
    // Checked after padding: a 5-byte file grows to 8 and passes, a 4-byte file stays at 4 and is
    // refused.
    if (image.size() < kMinimumImageSize) {
        fmt::print("File {} is too short to be a firmware image ({} bytes)\n",
                   path.toLocal8Bit().toStdString(), file.size());
        std::fflush(stdout);
        return false;
    }

    // Only a view into image, which must stay alive and unchanged until Update() returns.
    const auto data = std::as_bytes(std::span(image.constData(), size_t(image.size())));
    const ProgressCallback report = [&progress](IFwUpdater::State, unsigned percent) {
        if (progress)
            progress(int(percent));
    };
    IStm32Updater& engine = *uart_updater_;
    const bool ok = engine.Update(data, report, programming_address_);
    engine.DisconnectDevice();
    return ok;
}

// An ExceptionString from the client ends here as a printed message, so the caller does not learn
// that the restart failed.
void UartFirmwareUpdater::reset()
{
    try {
        uart_updater_->ExitDfu(start_address_, boot_mode_address_);
    } catch (const quorvel::ExceptionString& e) {
        fmt::print("\n{}\n", e.what());
        std::fflush(stdout);
    }
}

bool UartFirmwareUpdater::verifyDeviceId(const QList<uchar>& ids)
{
    // This target type is accepted without reading the OTP area or looking at ids.
    if (fw_target_type_ == QLatin1String("service"))
        return true;
    return checkModelIdInOtp(uart_updater_->GetOtp(otp_address_, otp_size_), ids);
}

void UartFirmwareUpdater::onStartUpdate()
{
    startUpdate(Finish::InSlot);
}

void UartFirmwareUpdater::onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids, const bool& verify)
{
    // This back-end holds a port and a thread between calls, so it asks for their release, where
    // the USB one passes Never.
    connectToDevice(port_name, device_ids, verify, Release::OnRefusalAndDisconnect);
}

void UartFirmwareUpdater::onDisconnectDevice()
{
    disconnectDevice(Release::OnRefusalAndDisconnect);
}
