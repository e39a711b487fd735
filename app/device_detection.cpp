/*
 * Looks for a connected product by polling and offers it to the back-end through the window's
 * signals. Each poll lists serial ports or DFU devices, depending on the configured interface, and
 * compares their ids with products_; exactly one match leads to an offer. The back-end's answer
 * returns through onConnectionStatus, which sets the connected_ flag that the next serial poll
 * reads.
 */
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPortInfo>
#include <QTimer>

#include "mainwindow.h"

namespace {

// Over macOS every serial device shows twice, as "tty." and "cu."; only the
// call-out side opens without waiting for a carrier.
bool IsSelectablePort(const SerialPortEntry& port, const QString& product_type)
{
    if (product_type == QLatin1String("macos"))
        return port.port_name.startsWith(QLatin1String("cu."));
    return true;
}

bool isProduct(const QMap<QString, UsbId>& products, const UsbId& id)
{
    for (const UsbId& product : products)
        if (product == id)
            return true;
    return false;
}

// "vvvv:pppp" as the DFU listing gives it.
UsbId dfuEntryId(const QString& entry)
{
    const QStringList parts = entry.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    // value() gives an empty text for a part that is not there, so an incomplete entry yields 0
    // instead of an index out of range.
    const auto half = [&](qsizetype i) { return std::uint16_t(config::hexId(parts.value(i))); };
    return UsbId{half(0), half(1)};
}

}  // namespace

QList<SerialPortEntry> availableSerialPorts()
{
    QList<SerialPortEntry> ports;
    // Qt reports 0 for an id the port lacks; the two flags keep that apart from a real id of 0.
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        ports.append(SerialPortEntry{info.portName(), info.hasVendorIdentifier(), info.vendorIdentifier(),
                                     info.hasProductIdentifier(), info.productIdentifier()});
    return ports;
}

void MainWindow::onCheckForUnit()
{
    const DetectionSeams& seams = seams_.detection;
    // One single shot per poll, armed at its end: a slow listing delays the next poll instead of
    // overlapping it.
    const auto arm = [this](std::chrono::milliseconds delay) {
        QTimer::singleShot(int(delay.count()), Qt::CoarseTimer, this, SLOT(onCheckForUnit()));
    };

    if (interface_type_ == kUart || interface_type_ == kMcubootSerial) {
        QList<SerialPortEntry> matching;
        for (const SerialPortEntry& port : seams.list_ports()) {
            if (port.has_vendor_id && port.has_product_id && IsSelectablePort(port, seams.product_type) &&
                isProduct(products_, UsbId{port.vendor_id, port.product_id}))
                matching.append(port);
        }
        // With two or more matches there is no telling which one is meant, so nothing is offered.
        // If no Connected status has arrived by the next poll, the port is offered again;
        // offered_delay gives the back-end time to answer.
        if (!connected_ && matching.size() == 1) {
            port_name_ = matching.first().port_name;
            emit ConnectToDevice(port_name_, device_ids_, true);
            arm(seams.offered_delay);
            return;
        }
        // One matching port is enough to keep the connection, and further ones change nothing
        // while it lasts.
        if (connected_ && matching.isEmpty()) {
            port_name_ = QString();
            emit DisconnectFromDevice();
        }
        arm(seams.retry_delay);
        return;
    }

    const QStringList entries = GetUsbDfuDevices();
    qsizetype found = 0;
    for (const QString& entry : entries)
        if (isProduct(products_, dfuEntryId(entry)))
            ++found;
    // Equal pairs are not merged, so two identical devices count as 2 and polling goes on.
    if (found == 1) {
        // Over USB the offer ends detection for the rest of the run.
        emit ConnectToDevice(QString(), device_ids_, true);
        return;
    }
    arm(seams.retry_delay);
}

QStringList MainWindow::GetUsbDfuDevices()
{
    // Going out of scope kills a dfu-util that is still running.
    QProcess dfu_util;
    dfu_util.start(dfu_util_path_, QStringList{QStringLiteral("-l"), QStringLiteral("-a0")}, QIODevice::ReadWrite);
    // The result is not needed: a listing that fails to start or runs out of time leaves little or
    // no output, which ends as no match and another poll.
    dfu_util.waitForFinished(int(seams_.detection.listing_limit.count()));

    static const QRegularExpression pair(QStringLiteral("\\[([0-9a-fA-F]{4}):([0-9a-fA-F]{4})\\]"));
    QStringList devices;
    const QString output = QString::fromUtf8(dfu_util.readAllStandardOutput());
    for (const QString& line : output.split(QLatin1Char('\n'), Qt::KeepEmptyParts)) {
        // The first bracketed pair of a line counts: "[1a2b:3c4d]" becomes "1a2b:3c4d", the form
        // dfuEntryId splits.
        const QRegularExpressionMatch match = pair.match(line);
        if (match.hasMatch())
            devices.append(match.captured(1) + QLatin1Char(':') + match.captured(2));
    }
    return devices;
}

QMap<QString, QByteArray> MainWindow::readBinaries() const
{
    QMap<QString, QByteArray> binaries;
    for (const QString& product : products_.keys()) {
        QFile file(resources_dir_.filePath(product + QStringLiteral(".bin")));
        // A file that cannot be opened still gets its key, with empty contents.
        binaries.insert(product, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
    }
    return binaries;
}
