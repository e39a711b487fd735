// A line whose device has gone, through the whole program: while the window
// waits for the next device, the line costs no processor time, and the next
// device is taken as usual.
#include <QElapsedTimer>
#include <QTest>

#include <ctime>

#include "serial_app_rig.h"
#include "stdout_capture.h"

using namespace test_support;

namespace {

double processCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The share of one core the whole process uses while its event loop runs
// for `ms`.
double cpuShareWhileWaiting(int ms)
{
    const double before = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(ms);
    return (processCpuSeconds() - before) / (double(wall.elapsed()) / 1000.0);
}

void pullOut(SerialAppRig& rig)
{
    if (rig.uart)
        rig.uartDevice().sim.pullOut();
    else
        rig.mcubootSim().pullOut();
}

}  // namespace

class TestAppUnpluggedLine : public QObject {
    Q_OBJECT

private slots:
    // The device goes after a connect that failed, or after one that left the
    // line open (accepted, waiting for UPDATE, or done). In the second case
    // the port stays listed while the window's next poll has not come yet.
    void goneDeviceCostsNothing_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("state");
        QTest::newRow("uart, connect failed") << "uart" << "connect failed";
        QTest::newRow("uart, done") << "uart" << "done";
        QTest::newRow("mcuboot, accepted") << "mcuboot" << "accepted";
        QTest::newRow("mcuboot, done") << "mcuboot" << "done";
    }
    void goneDeviceCostsNothing()
    {
        QFETCH(QString, way);
        QFETCH(QString, state);
        SerialAppRig rig(way);
        rig.f.installation.writeFile("fw.bin", test_support::patternImage(4000));
        if (state == "connect failed") {
            // A chip that does not answer the synchronisation, as one still
            // in its application.
            rig.port = rig.addDevice();
            rig.uartDevice().sim.addFault(
                {.kind = Stm32Fault::Kind::Silence, .command = Stm32Fault::kSync, .count = -1});
            StdoutCapture out;
            rig.app.ports.plug(rig.port, 0x10c4, 0xea60);
            QTRY_VERIFY_WITH_TIMEOUT(out.peek().contains("stm32_uart_updater.cpp:"), 10000);
            pullOut(rig);
            rig.unplug();
        } else {
            rig.plugIn();
            QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), kReady, 5000);
            if (state == "done") {
                rig.f.clickUpdate();
                QTRY_VERIFY2_WITH_TIMEOUT(rig.f.display().startsWith(kDone), qPrintable(rig.f.display()), 15000);
            }
            pullOut(rig);
        }

        // Far above what waiting costs, far below a core turning the line.
        const double share = cpuShareWhileWaiting(10000);
        QVERIFY2(share < 0.05, qPrintable(QString("%1 % of a core").arg(share * 100, 0, 'f', 1)));

        if (!rig.port.isEmpty())
            rig.unplug();
        QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), kWaiting, 5000);
        rig.plugIn();
        QTRY_COMPARE_WITH_TIMEOUT(rig.f.display(), kReady, 10000);
    }
};

QTEST_MAIN(TestAppUnpluggedLine)
#include "tst_app_unplugged_line.moc"
