// Connects one serial way's back-end, held in a worker thread as the window
// holds it, to each named port in turn and prints "<port> <status>" for each
// (status as ConnectionStatus numbers it), then exits 0:
//   open_serial_port <uart|mcuboot> <port>...
// The devices are those of simulated_devices.h, model 7 accepted.
#include <QCoreApplication>

#include <cstdio>
#include <memory>

#include "backend_harness.h"
#include "mcuboot_serial_updater.h"
#include "uart_firmware_updater.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 3 || (args[1] != QLatin1String("uart") && args[1] != QLatin1String("mcuboot")))
        return 2;
    std::unique_ptr<FirmwareUpdaterBase> backend;
    if (args[1] == QLatin1String("uart"))
        backend = std::make_unique<UartFirmwareUpdater>("fw.bin", 0x08000000, 0x08000000, 0x1FFF7000, 1024,
                                                        0x20000100, "customer");
    else
        backend = std::make_unique<McubootSerialUpdater>("fw.bin", 921600, false, "customer");
    test_support::BackendHarness harness(std::move(backend));
    for (const QString& port : args.mid(2)) {
        harness.connectToDevice(port, {7});
        ConnectionStatus status{};
        if (!harness.waitForStatus(&status, 20000))
            return 3;
        std::printf("%s %d\n", qPrintable(port), int(status));
        std::fflush(stdout);
    }
    return 0;
}
