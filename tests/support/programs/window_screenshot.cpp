// Saves a picture of the window on an installation's resource folder, in one
// of the states a user passes through, taken from a real update of a
// simulated device on a pseudo-terminal (UART or MCUboot serial way):
//   window_screenshot <resource folder> waiting|updating|done <out.png>
// The folder is copied; the copy's image is made larger, so that the bar is
// caught half-way, and the device is listed under the first product's ids.
#include <QApplication>
#include <QDir>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

#include "config.h"
#include "mainwindow.h"
#include "startup.h"
#include "simulated_devices.h"
#include "window_fixture.h"

namespace {

int fail(const char* text)
{
    std::fprintf(stderr, "window_screenshot: %s\n", text);
    return 1;
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: window_screenshot <resource folder> waiting|updating|done <out.png>\n");
        return 2;
    }
    const QString state = args[2];

    QTemporaryDir copy;
    const QDir sample(args[1]);
    for (const QString& name : sample.entryList(QDir::Files))
        QFile::copy(sample.filePath(name), copy.filePath(name));
    QDir resources(copy.path());
    QSettings settings(resources.filePath(QStringLiteral("config.ini")), QSettings::IniFormat);
    const targetInterfaceType type = config::interfaceType(settings);
    if (type == kUsb)
        return fail("the USB way is not simulated here");
    {
        QFile image(config::firmwarePath(resources, settings));
        if (!image.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail("cannot write the image");
        image.write(test_support::patternImage(96 * 1024));
    }
    const QMap<QString, UsbId> products = config::products(settings.value(QStringLiteral("product_list")));
    const QList<std::uint8_t> ids = config::deviceIds(settings.value(QStringLiteral("device_id_list")));
    if (products.isEmpty() || ids.isEmpty())
        return fail("the installation lists no product or no model id");

    // The device, on a line paced as the real one.
    std::unique_ptr<test_support::Stm32UartDevice> uart_device;
    std::unique_ptr<test_support::McubootDevice> mcuboot_device;
    QString port;
    if (type == kUart) {
        test_support::Stm32BootloaderConfig line;
        line.line_baud = 460800;
        line.otp_start = config::address(settings.value(QStringLiteral("otp_address")));
        uart_device = std::make_unique<test_support::Stm32UartDevice>(ids.first(), line);
        port = uart_device->portName();
    } else {
        mcuboot_device = std::make_unique<test_support::McubootDevice>(ids.first());
        mcuboot_device->sim.setPacedBaud(int(config::mcubootBaud(settings)));
        port = mcuboot_device->portName();
    }

    test_support::PortListing ports;
    MainWindowSeams seams;
    seams.detection.list_ports = ports.seam();
    seams.detection.retry_delay = std::chrono::milliseconds(50);
    seams.detection.offered_delay = std::chrono::milliseconds(1500);
    const StartedProgram program = startProgram(copy.path(), QStringLiteral("/nonexistent"), std::move(seams));
    MainWindow& window = *program.window;

    auto* button = window.findChild<QPushButton*>(QStringLiteral("updateButton"));
    auto* bar = window.findChild<QProgressBar*>(QStringLiteral("progressBar"));
    if (state != QLatin1String("waiting")) {
        ports.plug(port, products.first().vendor_id, products.first().product_id);
        if (!QTest::qWaitFor([&] { return button->isEnabled(); }, 10000))
            return fail("the device was not accepted");
        QTest::mouseClick(button, Qt::LeftButton);
        const bool reached =
            state == QLatin1String("done")
                ? QTest::qWaitFor([&] { return button->text() == QLatin1String("DONE"); }, 30000)
                : QTest::qWaitFor([&] { return bar->value() >= 40 && bar->value() < 100; }, 30000);
        if (!reached)
            return fail("the update did not get there");
    } else {
        QTest::qWait(200);
    }
    const bool saved = window.grab().save(args[3]);
    // Let the update end before the device goes.
    ports.unplug(port);
    if (state == QLatin1String("updating"))
        (void)QTest::qWaitFor([&] { return button->text() != QLatin1String("UPDATING"); }, 30000);
    return saved ? 0 : 1;
}
