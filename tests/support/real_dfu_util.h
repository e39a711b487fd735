#pragma once

#include <QString>
#include <QStringList>

namespace test_support {

// The DFU-capable devices that a real dfu-util lists on this machine, its
// "Found DFU: ..." and "Found Runtime: ..." lines. Tests that need none
// attached skip when there is one.
QStringList listedDfuDevices(const QString& program);

}  // namespace test_support
