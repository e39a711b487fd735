// The whole program over the MCUboot serial way, driven through its window: a
// device in serial recovery on a pseudo-terminal, listed under the
// configured ids.
#include <QRegularExpression>
#include <QTest>

#include "simulated_devices.h"
#include "window_fixture.h"

using test_support::McubootDevice;
using test_support::WindowFixture;
using Command = test_support::SmpDeviceSimulator::Command;

namespace {

// Both id pairs are listed, so either device plugged in below passes detection. The only model id
// accepted is 5, which leaves the model check as the one thing that tells the two devices apart.
const QByteArray kIni = "interface=mcuboot_serial\n"
                        "firmware_filename=app.signed.bin\n"
                        "mcuboot_baud=115200\n"
                        "fw_target_type=customer\n"
                        "product_list=Quorvel Probe:2fe3:0100,Quorvel Sensor:10c4:ea60\n"
                        "device_id_list=5\n";

}  // namespace

class TestAppMcuboot : public QObject {
    Q_OBJECT

private slots:
    void updateFromTheWindow()
    {
        WindowFixture::Application app{kIni};
        WindowFixture f(app);
        const QByteArray image = test_support::patternImage(20 * 1483 + 100);
        f.installation.writeFile("app.signed.bin", image);
        QCOMPARE(f.display(), QString("UPDATE off grey 0 \"\""));

        McubootDevice device(5);
        app.ports.plug(device.portName(), 0x2fe3, 0x0100);
        QTRY_COMPARE_WITH_TIMEOUT(f.display(), QString("UPDATE on black 0 \"\""), 5000);

        // The helper's list holds the display states in order, so the checks below can judge the
        // way to "DONE" and not just its end.
        const QStringList seen = f.clickUpdateAndWatch("DONE off black 100 \"\"", 15000);
        QCOMPARE(seen.last(), QString("DONE off black 100 \"\""));
        // The bar fills without a percentage on this way.
        QVERIFY2(seen.filter(QRegularExpression("^UPDATING off black [1-9]\\d? \"\"$")).size() >= 10,
                 qPrintable(seen.join(" | ")));
        // The first and last entries are left out: of 12 states, mid(1, 10) keeps indexes 1 to 10.
        // Each of those must be an update in progress with a black bar and an empty bar text.
        for (const QString& state : seen.mid(1, seen.size() - 2))
            QVERIFY2(state.startsWith("UPDATING off black ") && state.endsWith(" \"\""), qPrintable(state));

        QCOMPARE(device.sim.receivedImage(), image);
        // The reset is waited for before it is counted, since the display can reach "DONE" before
        // the device has taken the request. The count then shows that it came exactly once.
        QVERIFY(device.sim.waitForRequests(Command::Reset, 1, std::chrono::seconds(2)));
        QCOMPARE(device.sim.resetCount(), 1);
        QCOMPARE(device.sim.protocolErrors(), QStringList());

        // The first device has to go before the next is plugged in, as two matching ports at once
        // would bring no offer.
        app.ports.unplug(device.portName());
        QTRY_COMPARE_WITH_TIMEOUT(f.display(), QString("UPDATE off grey 0 \"\""), 5000);

        // Model 6 is not in device_id_list, while its ids 10c4:ea60 belong to a listed product.
        // The port is therefore offered, and the refusal comes from the model id read.
        McubootDevice other_model(6);
        app.ports.plug(other_model.portName(), 0x10c4, 0xea60);
        QTRY_COMPARE_WITH_TIMEOUT(f.display(), QString("UPDATE off grey 0 \"<error>\""), 5000);
        // Refused on its model id, not for a silent line.
        QVERIFY(other_model.sim.waitForRequests(Command::OtpRead, 1, std::chrono::seconds(2)));
        app.ports.unplug(other_model.portName());
        f.settle();
    }
};

QTEST_MAIN(TestAppMcuboot)
#include "tst_app_mcuboot.moc"
