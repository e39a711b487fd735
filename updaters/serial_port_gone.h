#pragma once

#include <QSerialPort>

#include <functional>

// Closes `port` once it reports its device gone, then calls `closed` (both in
// the port's thread). The port is not used again until it is opened anew.
void closeSerialPortWhenGone(QSerialPort* port, std::function<void()> closed = {});
