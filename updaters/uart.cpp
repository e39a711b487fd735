#include "uart.h"

#include <QDebug>

#include "serial_port_gone.h"

Uart::Uart(const QString& port, unsigned baud, QSemaphore* tx_semaphore, QObject* parent)
    : QObject(parent), tx_semaphore_(tx_semaphore), port_(new QSerialPort(this)), rx_callback_([](std::byte) {})
{
    port_->setPortName(port);
    port_->setParity(QSerialPort::EvenParity);
    port_->setDataBits(QSerialPort::Data8);
    port_->setStopBits(QSerialPort::OneStop);
    port_->setBaudRate(qint32(baud), QSerialPort::AllDirections);
    if (!port_->open(QIODevice::ReadWrite)) {
        // The device may have gone since the port was listed, or another
        // program holds the port; the connect fails instead.
        qDebug() << "Failed to open port" << port;
        return;
    }
    connect(port_, &QSerialPort::readyRead, this, &Uart::onReadData);
    connect(port_, &QSerialPort::bytesWritten, this, &Uart::onBytesWritten);
    connect(port_, &QSerialPort::errorOccurred, this, &Uart::onError);
    // A frame still waiting for its report never gets one from a closed port.
    closeSerialPortWhenGone(port_, [this] { releasePendingFrame(); });
}

Uart::~Uart()
{
    port_->close();
}

bool Uart::isOpen() const
{
    return port_->isOpen();
}

void Uart::onReadData()
{
    const QByteArray bytes = port_->readAll();
    for (char byte : bytes)
        rx_callback_(std::byte(static_cast<unsigned char>(byte)));
}

void Uart::onSetRxCallback(const hal::uart::RxByte_ISR& callback)
{
    rx_callback_ = callback;
}

void Uart::onTransmit(QByteArray data)
{
    if (!port_->isOpen() || port_->write(data) != data.size()) {
        // Nothing of it will be reported; do not keep the sender waiting.
        tx_semaphore_->release(1);
        return;
    }
    port_->flush();
    frame_pending_ = true;
    reportIfHandedOver();
}

void Uart::reportIfHandedOver()
{
    // One token per frame, once the system's driver holds all of it, however
    // many written-bytes reports the port splits it into.
    if (frame_pending_ && port_->bytesToWrite() == 0) {
        frame_pending_ = false;
        tx_semaphore_->release(1);
    }
}

void Uart::onBytesWritten(qint64)
{
    reportIfHandedOver();
}

void Uart::onError(QSerialPort::SerialPortError error)
{
    // A device pulled out mid-write never takes the rest of the frame.
    if (error == QSerialPort::ResourceError || error == QSerialPort::WriteError)
        releasePendingFrame();
}

void Uart::releasePendingFrame()
{
    if (!frame_pending_)
        return;
    frame_pending_ = false;
    tx_semaphore_->release(1);
}
