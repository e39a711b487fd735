// The whole program over the UART way, driven through its window: a device in
// its STM32 bootloader on a pseudo-terminal, listed under the configured ids.
#include <QRegularExpression>
#include <QTest>

#include "simulated_devices.h"
#include "window_fixture.h"

using test_support::Stm32UartDevice;
using test_support::WindowFixture;

namespace {

constexpr std::uint32_t kFlash = 0x08000000;
constexpr std::uint32_t kMarker = 0x20000100;

}  // namespace

class TestAppUart : public QObject {
    Q_OBJECT

private slots:
    void updateFromTheWindow()
    {
        WindowFixture::Application app{test_support::uartConfig()};
        WindowFixture f(app);
        const QByteArray image = test_support::patternImage(40 * 1024 + 2);
        f.installation.writeFile("fw.bin", image);
        QCOMPARE(f.display(), QString("UPDATE off grey 0 \"\""));

        Stm32UartDevice device(7);
        app.ports.plug(device.portName(), 0x10c4, 0xea60);
        QTRY_COMPARE_WITH_TIMEOUT(f.display(), QString("UPDATE on black 0 \"\""), 5000);

        const QStringList seen = f.clickUpdateAndWatch("DONE off black 100 \"%p%\"", 15000);
        QCOMPARE(seen.last(), QString("DONE off black 100 \"%p%\""));
        QVERIFY2(seen.filter(QRegularExpression("^UPDATING off black [1-9]\\d? \"%p%\"$")).size() >= 3,
                 qPrintable(seen.join(" | ")));
        for (const QString& state : seen.mid(1, seen.size() - 2))
            QVERIFY2(state.startsWith("UPDATING off black ") && state.endsWith(" \"%p%\""), qPrintable(state));

        // The image as the device keeps it: padded to whole words, its last
        // word carrying the MCU id; then the boot-mode marker and Go.
        QByteArray expected = image + QByteArray(2, '\0');
        expected.replace(expected.size() - 4, 4, QByteArray("\x01\x00\x00\x00", 4));
        QCOMPARE(device.sim.memory(kFlash, expected.size()), expected);
        QCOMPARE(device.sim.memory(kMarker, 4), QByteArray("PUWF"));
        // "DONE" does not wait for the device to have read Go's address.
        QTRY_COMPARE_WITH_TIMEOUT(device.sim.goAddress(), std::optional<std::uint32_t>(kFlash), 5000);

        app.ports.unplug(device.portName());
        QTRY_COMPARE_WITH_TIMEOUT(f.display(), QString("UPDATE off grey 0 \"\""), 5000);

        Stm32UartDevice other_model(9);
        app.ports.plug(other_model.portName(), 0x10c4, 0xea60);
        QTRY_COMPARE_WITH_TIMEOUT(f.display(), QString("UPDATE off grey 0 \"<error>\""), 5000);
        app.ports.unplug(other_model.portName());
        f.settle();
    }

    // A refused device that stays plugged in is offered again and again; its
    // chip stays synchronised from the first connect, and every offer must
    // show the refusal again instead of falling back to waiting in silence.
    void refusedDeviceStaysRefused()
    {
        WindowFixture::Application app{test_support::uartConfig()};
        WindowFixture f(app);
        Stm32UartDevice other_model(9);
        app.ports.plug(other_model.portName(), 0x10c4, 0xea60);
        QTRY_VERIFY_WITH_TIMEOUT(other_model.sim.commandLog().count(0x02) >= 3, 15000);  // three connects
        const QString refused("UPDATE off grey 0 \"<error>\"");
        QTRY_COMPARE_WITH_TIMEOUT(f.display(), refused, 5000);
        app.ports.unplug(other_model.portName());
        f.settle();
    }
};

QTEST_MAIN(TestAppUart)
#include "tst_app_uart.moc"
