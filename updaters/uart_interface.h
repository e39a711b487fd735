#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QSemaphore>

#include "hal/uart/uart_driver.h"

Q_DECLARE_METATYPE(hal::uart::RxByte_ISR)

// The bootloader client's UART driver on the desktop: frames go to the serial
// thread's Uart through queued signals, and Transmit blocks until the port has
// reported them written.
class UartInterface : public QObject, public hal::uart::IUartDriver {
    Q_OBJECT

public:
    // Longest wait for the port's written-bytes report: far above a frame's
    // line time, so it is only reached when the device has gone.
    static constexpr int kWriteReportTimeoutMs = 2000;

    UartInterface(QSemaphore* tx_semaphore, QObject* parent);
    ~UartInterface() override;

    void Setup(Rate rate, Settings settings) override;
    hal::uart::UartSetup GetSetup() const override;
    void Transmit(std::span<const std::byte> data) override;
    int TransmitHighPriority(std::span<const std::byte, 2> data) override;
    void TransmitBreak() override;
    ListenerCookie SubscribeOnRx(const hal::uart::RxByte_ISR& callback) override;
    ListenerCookie SubscribeOnError(const std::function<void(unsigned)>& callback) override;
    ListenerCookie SubscribeOnBreak(const std::function<void()>& callback) override;
    ListenerCookie SubscribeOnTransmitComplete(const std::function<void()>& callback) override;
    bool TransmitterActive() const override;

signals:
    void TransmitData(QByteArray data);
    void SetRxCallback(const hal::uart::RxByte_ISR& callback);

private:
    QSemaphore* tx_semaphore_;
};
