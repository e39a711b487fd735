#pragma once

#include <QByteArray>
#include <QObject>
#include <QSemaphore>
#include <QSerialPort>
#include <QString>

#include "uart_interface.h"

// Owns the serial port in the serial thread: writes the frames UartInterface
// sends, reports each written frame through the shared semaphore, and hands
// received bytes to the client's callback.
class Uart : public QObject {
    Q_OBJECT

public:
    // A port that cannot be opened is reported on the debug output and leaves
    // the object closed (isOpen() false); so does a port whose device has
    // gone, once it reports so. Frames sent to a closed port are dropped, and
    // their token released at once.
    Uart(const QString& port, unsigned baud, QSemaphore* tx_semaphore, QObject* parent);
    ~Uart() override;

    bool isOpen() const;

public slots:
    void onReadData();
    void onSetRxCallback(const hal::uart::RxByte_ISR& callback);
    void onTransmit(QByteArray data);
    void onBytesWritten(qint64 bytes);

private:
    void onError(QSerialPort::SerialPortError error);
    void reportIfHandedOver();
    void releasePendingFrame();

    QSemaphore* tx_semaphore_;
    QSerialPort* port_;
    hal::uart::RxByte_ISR rx_callback_;
    // A frame is out of the port's hands once nothing of it waits in the
    // port's buffer; only then is its token released.
    bool frame_pending_ = false;
};
