#include "uart.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>

#include <cstdlib>

#include "task/awake_wait.h"

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#endif

namespace {
constexpr qint64 kQuietNs = 100'000;
}

Uart::Uart(const QString& port, unsigned baud, QSemaphore* tx_semaphore, QObject* parent)
    : QObject(parent), tx_semaphore_(tx_semaphore), port_(new QSerialPort(this)), rx_callback_([](std::byte) {})
{
    port_->setPortName(port);
    port_->setParity(QSerialPort::EvenParity);
    port_->setDataBits(QSerialPort::Data8);
    port_->setStopBits(QSerialPort::OneStop);
    port_->setBaudRate(qint32(baud), QSerialPort::AllDirections);
    if (!port_->open(QIODevice::ReadWrite)) {
        qDebug() << "Failed to open port" << port;
        std::exit(1);
    }
    connect(port_, &QSerialPort::readyRead, this, &Uart::onReadData);
    connect(port_, &QSerialPort::bytesWritten, this, &Uart::onBytesWritten);
    connect(port_, &QSerialPort::errorOccurred, this, &Uart::onError);
}

Uart::~Uart()
{
    port_->close();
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
    if (port_->write(data) != data.size()) {
        // Nothing of it will be reported; do not keep the sender waiting.
        tx_semaphore_->release(1);
        return;
    }
    port_->flush();
    frame_pending_ = true;
    ++frames_sent_;
    reportIfHandedOver();
    if (watching_ || !task::awakeWaitsPay())
        return;
    // The bootloader answers within microseconds and the client's next frame
    // follows at once. Watching for both awake, until the line has been quiet
    // for a moment, spares this thread a sleep and a wake-up on every frame.
    watching_ = true;
    QElapsedTimer quiet;
    quiet.start();
    quint64 frames_seen = frames_sent_;
    while (quiet.nsecsElapsed() < kQuietNs && port_->isOpen()) {
        if (port_->bytesToWrite() > 0 || inputWaiting())
            port_->waitForReadyRead(0);
        // Only queued calls: a deferred deletion must wait for the event loop.
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        if (frames_sent_ != frames_seen) {
            frames_seen = frames_sent_;
            quiet.restart();
        }
    }
    watching_ = false;
    reportIfHandedOver();
}

bool Uart::inputWaiting() const
{
#ifdef Q_OS_UNIX
    // A poll on a terminal with nothing to read first waits for the driver's
    // pending receive work, which holds up the device's writes to us on every
    // look; asking for the count does not. A failed ask lets the port find out.
    int count = 0;
    return ::ioctl(int(port_->handle()), FIONREAD, &count) != 0 || count > 0;
#else
    return true;
#endif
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
    if (!frame_pending_ || (error != QSerialPort::ResourceError && error != QSerialPort::WriteError))
        return;
    frame_pending_ = false;
    tx_semaphore_->release(1);
}
