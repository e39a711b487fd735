/*
 * Declares the serial back-end, which joins a long-lived bootloader client to a port and thread
 * that exist only while connected. The client runs in the caller's thread and shares one semaphore
 * with the serial side to pace its frames.
 */
#pragma once

#include <QSemaphore>
#include <QString>
#include <QThread>

#include <cstdint>
#include <memory>
#include <mutex>

#include "dispatcher/dispatcher.h"
#include "firmware_updater_base.h"
#include "stm32_updater/stm32_uart_updater.h"
#include "uart.h"
#include "uart_interface.h"

// The UART way: the STM32 USART bootloader client over a serial port that
// lives in a serial thread of its own, one per connection.
class UartFirmwareUpdater : public FirmwareUpdaterBase {
    Q_OBJECT

public:
    static constexpr unsigned kBaudRate = 460800;

    UartFirmwareUpdater(const QString& firmware_path, unsigned start_address, unsigned programming_address,
                        unsigned otp_address, unsigned long otp_size, unsigned boot_mode_address,
                        const QString& fw_target_type, QObject* parent = nullptr);
    ~UartFirmwareUpdater() override;

    bool connect(const QString& port) override;
    void disconnect() override;
    bool upload(const QString& path, std::function<void(int)> progress) override;
    void reset() override;
    bool verifyDeviceId(const QList<uchar>& ids) override;

public slots:
    void onStartUpdate() override;
    void onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids, const bool& verify) override;
    void onDisconnectDevice() override;

private:
    // Does nothing when no thread exists, so disconnect() and the destructor may both call it.
    void releaseSerialThread();

    std::uint32_t start_address_;
    std::uint32_t programming_address_;
    std::uint32_t otp_address_;
    unsigned long otp_size_;
    std::uint32_t boot_mode_address_;
    QString fw_target_type_;
    // Not owned through this pointer: the object is deleted when its thread finishes, and the
    // pointer is null while there is no connection.
    Uart* uart_ = nullptr;
    std::unique_ptr<UartInterface> uart_interface_;
    std::unique_ptr<stm32_updater::Stm32UartUpdater> uart_updater_;
    dispatcher::Dispatcher dispatcher_;
    // Starts with one token, which Transmit() takes before sending a frame and puts back after the
    // wait for the port's report.
    QSemaphore tx_semaphore_{1};
    std::mutex update_mutex_;
    // Null means not connected; connect() and disconnect() test it.
    std::unique_ptr<QThread> uart_thread_;
};
