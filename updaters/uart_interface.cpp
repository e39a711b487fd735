#include "uart_interface.h"

UartInterface::UartInterface(QSemaphore* tx_semaphore, QObject* parent)
    : QObject(parent), tx_semaphore_(tx_semaphore)
{
    qRegisterMetaType<hal::uart::RxByte_ISR>("hal::uart::RxByte_ISR");
}

UartInterface::~UartInterface() = default;

void UartInterface::Setup(Rate, Settings)
{
    // The line is fixed by Uart.
}

hal::uart::UartSetup UartInterface::GetSetup() const
{
    return {Rate::kHostRate, Settings::k8E1};
}

void UartInterface::Transmit(std::span<const std::byte> data)
{
    tx_semaphore_->acquire(1);
    // A report that came after an earlier frame's wait gave up must not count
    // for this frame.
    if (const int stale = tx_semaphore_->available(); stale > 0)
        tx_semaphore_->tryAcquire(stale);
    emit TransmitData(QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size())));
    // Without a report (device gone) the client's answer time-out ends the exchange.
    tx_semaphore_->tryAcquire(1, kWriteReportTimeoutMs);
    tx_semaphore_->release(1);
}

int UartInterface::TransmitHighPriority(std::span<const std::byte, 2>)
{
    return 0;
}

void UartInterface::TransmitBreak()
{
}

ListenerCookie UartInterface::SubscribeOnRx(const hal::uart::RxByte_ISR& callback)
{
    emit SetRxCallback(callback);
    // Nothing to undo: the callback stays until the next one replaces it.
    return ListenerCookie(nullptr, [](int*) {});
}

ListenerCookie UartInterface::SubscribeOnError(const std::function<void(unsigned)>&)
{
    return ListenerCookie(nullptr, [](int*) {});
}

ListenerCookie UartInterface::SubscribeOnBreak(const std::function<void()>&)
{
    return {};
}

ListenerCookie UartInterface::SubscribeOnTransmitComplete(const std::function<void()>&)
{
    return {};
}

bool UartInterface::TransmitterActive() const
{
    return false;
}
