#pragma once

#include <QString>
#include <QTest>

#include <memory>
#include <vector>

#include "simulated_devices.h"
#include "window_fixture.h"

namespace test_support {

// What the window shows (WindowFixture::display) in the states a test waits for.
inline const QString kWaiting = QStringLiteral("UPDATE off grey 0 \"\"");
inline const QString kReady = QStringLiteral("UPDATE on black 0 \"\"");
inline const QString kDone = QStringLiteral("DONE off black 100 \"");
inline const QString kRefused = QStringLiteral("UPDATE off grey 0 \"<error>\"");

// A failed update: the button keeps "UPDATING", grey, the bar the error text.
inline bool isFailedUpdate(const QString& display)
{
    return display.startsWith("UPDATING off grey ") && display.endsWith(" \"<error>\"");
}

// The program over one serial way, and the devices a test plugs in, one at
// a time, all accepted model 7 unless told otherwise.
struct SerialAppRig {
    explicit SerialAppRig(const QString& way, const QByteArray& extra_ini = {})
        : uart(way == "uart"), app{(uart ? uartConfig() : mcubootConfig()) + extra_ini}, f(app)
    {
    }
    ~SerialAppRig()
    {
        if (!port.isEmpty())
            app.ports.unplug(port);
        f.settle();
    }

    void plugIn(std::uint8_t model_id = 7)
    {
        port = addDevice(model_id);
        app.ports.plug(port, 0x10c4, 0xea60);
    }
    // A device that the listing does not show; returns its line's name.
    QString addDevice(std::uint8_t model_id = 7)
    {
        if (uart) {
            uart_devices.push_back(std::make_unique<Stm32UartDevice>(model_id));
            return uart_devices.back()->portName();
        }
        mcuboot_devices.push_back(std::make_unique<McubootDevice>(model_id));
        return mcuboot_devices.back()->portName();
    }
    // The port leaves the listing; the device itself stays until the end, so
    // that an offer still on its way finds a line.
    void unplug()
    {
        app.ports.unplug(port);
        port.clear();
    }
    Stm32UartDevice& uartDevice() { return *uart_devices.back(); }
    SmpDeviceSimulator& mcubootSim() { return mcuboot_devices.back()->sim; }

    bool uart;
    // The devices outlive the program, which may still hold a line open.
    std::vector<std::unique_ptr<Stm32UartDevice>> uart_devices;
    std::vector<std::unique_ptr<McubootDevice>> mcuboot_devices;
    WindowFixture::Application app;
    WindowFixture f;
    QString port;
};

// After a fault: the device goes, the window waits, and a fresh device is
// accepted and updated.
inline void nextDeviceIsUpdated(SerialAppRig& rig)
{
    rig.unplug();
    QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), kWaiting, 5000);
    rig.plugIn();
    QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), kReady, 5000);
    rig.f.clickUpdate();
    QTRY_VERIFY2_WITH_TIMEOUT(rig.f.display().startsWith(kDone), qPrintable(rig.f.display()), 15000);
}

}  // namespace test_support
