#include "serial_port_gone.h"

#include <memory>

#if defined(Q_OS_UNIX)
#include <poll.h>
#endif

namespace {

// Whether an error that `port` reports means that its device has gone (the
// line was hung up).
bool serialDeviceGone(const QSerialPort& port, QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
        return false;
#if defined(Q_OS_UNIX)
    // Neither code alone proves the device gone. Qt derives both from errno,
    // which it reads even after a read that returned 0 bytes (the end of file
    // of a hung-up line), so they name whatever call failed last: ReadError
    // or, for a left-over EAGAIN, ResourceError. EAGAIN is also what a busy
    // working line may give. A hung-up terminal, as after a pulled-out bridge
    // or a closed pseudo-terminal master, polls as POLLHUP; a working one
    // never does.
    if (!port.isOpen())
        return false;
    pollfd line{int(port.handle()), POLLIN, 0};
    return ::poll(&line, 1, 0) == 1 && (line.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
#else
    // Qt's code for a device that was removed while open.
    return error == QSerialPort::ResourceError;
#endif
}

}  // namespace

void closeSerialPortWhenGone(QSerialPort* port, std::function<void()> closed)
{
    // An open port whose device has gone reports its end at every turn of its
    // thread's event loop, which then takes a whole core.
    auto queued = std::make_shared<bool>(false);
    QObject::connect(port, &QSerialPort::errorOccurred, port,
                     [port, queued, closed = std::move(closed)](QSerialPort::SerialPortError error) {
                         if (*queued || !serialDeviceGone(*port, error))
                             return;
                         *queued = true;
                         // Not from inside the port's own report: its read
                         // notifier is still at work there.
                         QMetaObject::invokeMethod(
                             port,
                             [port, queued, closed] {
                                 *queued = false;
                                 if (!port->isOpen())
                                     return;
                                 port->close();
                                 if (closed)
                                     closed();
                             },
                             Qt::QueuedConnection);
                     });
}
