#pragma once

#include <QSerialPort>

#include <functional>

// Whether an error that `port` reports means that its device has gone (the
// line was hung up).
bool serialDeviceGone(const QSerialPort& port, QSerialPort::SerialPortError error);

// Closes `port` once it reports its device gone, then calls `closed` (both in
// the port's thread). The port is not used again until it is opened anew.
void closeSerialPortWhenGone(QSerialPort* port, std::function<void()> closed = {});
