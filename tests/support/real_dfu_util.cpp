/*
 * Runs the given program with -l and keeps the trimmed device lines of its standard output.
 */
#include "real_dfu_util.h"

#include <QProcess>

namespace test_support {

QStringList listedDfuDevices(const QString& program)
{
    QProcess dfu_util;
    dfu_util.start(program, {QStringLiteral("-l")});
    // A program that fails to start leaves no output, so the list is empty as with no device.
    dfu_util.waitForFinished(30000);
    QStringList devices;
    const QString output = QString::fromLocal8Bit(dfu_util.readAllStandardOutput());
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Found DFU:")) || line.startsWith(QLatin1String("Found Runtime:")))
            devices << line.trimmed();
    }
    return devices;
}

}  // namespace test_support
