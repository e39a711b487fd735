/*
 * Drives the main window with a scripted back-end and checks what its update button and progress
 * bar show. The table-driven test writes a history as a line of words. play() turns each word into
 * a back-end report or a real mouse click and lets the window settle before the next, and only the
 * final state is compared. Two further tests let the scripted update run: one follows a click
 * through to the finished upload and reset, the other destroys the window in the middle of an
 * upload. Each test builds its own fixture, so no window state carries over.
 */
#include <QElapsedTimer>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "window_fixture.h"

using test_support::ScriptedUpdater;
using test_support::WindowFixture;

namespace {

// Written out in full, so the rows compare the bar with these exact words, dash included.
const QString kError = QStringLiteral("Error connecting to device \u2014 Disconnect device and repeat step 1-3");

// Plays one event of the status display: reports come from the back-end's
// thread, a click goes through the button.
void play(WindowFixture& f, const QString& event)
{
    ScriptedUpdater* u = f.updater;
    const QStringList parts = event.split(':');
    const QString name = parts.first();
    // "progress:30" gives 30; a word without a colon gives 0.
    const int arg = parts.size() > 1 ? parts[1].toInt() : 0;
    if (name == "connected")
        u->reportStatus(Connected);
    else if (name == "disconnected")
        u->reportStatus(Disconnected);
    else if (name == "error")
        u->reportStatus(ConnectionError);
    else if (name == "status")
        u->reportStatus(ConnectionStatus(arg));
    else if (name == "started")
        u->report([](ScriptedUpdater* s) { emit s->UpdateStarted(); });
    else if (name == "progress")
        u->report([arg](ScriptedUpdater* s) { emit s->ProgressUpdate(arg); });
    else if (name == "finished")
        u->report([arg](ScriptedUpdater* s) { emit s->UpdateFinished(arg != 0); });
    else if (name == "eraseStarted")
        u->report([](ScriptedUpdater* s) { emit s->EraseStarted(); });
    else if (name == "eraseFinished")
        u->report([](ScriptedUpdater* s) { emit s->EraseFinished(); });
    else if (name == "click")
        QTest::mouseClick(f.widget<QPushButton>("updateButton"), Qt::LeftButton);
    else
        QFAIL(qPrintable("unknown event " + event));
    // The next event, or the checks after the last one, must see the widgets as this event left
    // them.
    f.settle();
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    // Each row lists the events first and then the button and bar expected after the last of them.
    void statusDisplay_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("events");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("blackText");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("format");

        QTest::newRow("start") << int(kUart) << "" << false << "UPDATE" << false << 0 << "";
        QTest::newRow("connected keeps the bar") << int(kUart) << "progress:30 connected" << true << "UPDATE" << true
                                                 << 30 << "";
        QTest::newRow("disconnected clears") << int(kUart) << "connected progress:40 disconnected" << false
                                             << "UPDATE" << false << 0 << "";
        QTest::newRow("refused") << int(kUart) << "progress:30 error" << false << "UPDATE" << false << 30 << kError;
        QTest::newRow("click only disables") << int(kUart) << "connected click" << false << "UPDATE" << true << 0
                                             << "";
        QTest::newRow("uart started") << int(kUart) << "connected click started progress:20" << false << "UPDATING"
                                      << true << 20 << "%p%";
        // The last report before the end is 60, yet the bar must read 100: success fills it.
        QTest::newRow("done") << int(kUart) << "connected click started progress:60 finished:1" << false << "DONE"
                              << true << 100 << "%p%";
        // A failure leaves the bar at its last value, 40, and puts the error in place of the
        // percentage.
        QTest::newRow("failed") << int(kUart) << "connected click started progress:40 finished:0" << false
                                << "UPDATING" << false << 40 << kError;
        QTest::newRow("unknown status") << int(kUart) << "connected progress:10 status:3" << true << "UPDATE" << true
                                        << 10 << "";
        QTest::newRow("usb erase") << int(kUsb) << "connected click started eraseStarted" << false << "UPDATING"
                                   << true << 0 << "Erasing";
        // Progress of 5 during the erase goes back to 0 when the erase ends. The button is still
        // enabled because no click was played; the started report does not disable it.
        QTest::newRow("usb erase finished resets") << int(kUsb) << "connected started eraseStarted progress:5 eraseFinished"
                                                   << true << "UPDATING" << true << 0 << "%p%";
        QTest::newRow("usb progress") << int(kUsb) << "connected started eraseStarted eraseFinished progress:70"
                                      << true << "UPDATING" << true << 70 << "%p%";
        // Same erase events on another interface: the 5 stays and the format remains empty.
        QTest::newRow("erase ignored off usb") << int(kMcubootSerial) << "connected eraseStarted progress:5 eraseFinished"
                                               << true << "UPDATE" << true << 5 << "";
        QTest::newRow("mcuboot bar without text") << int(kMcubootSerial) << "connected started progress:50" << true
                                                  << "UPDATING" << true << 50 << "";
        // A refusal's error text must not survive into a successful update.
        QTest::newRow("mcuboot done after refusal") << int(kMcubootSerial)
                                                    << "error connected started progress:100 finished:1" << false
                                                    << "DONE" << true << 100 << "";
        // Counterpart on UART: the start replaces the error text with the percentage format.
        QTest::newRow("uart started after refusal") << int(kUart) << "error connected started" << true << "UPDATING"
                                                    << true << 0 << "%p%";
        // Connecting alone does not clear the error; the rows above show it gone once an update
        // has started.
        QTest::newRow("error stays while connected") << int(kMcubootSerial) << "error connected" << true << "UPDATE"
                                                     << true << 0 << kError;
    }
    void statusDisplay()
    {
        QFETCH(int, type);
        QFETCH(QString, events);
        QFETCH(bool, enabled);
        QFETCH(QString, text);
        QFETCH(bool, blackText);
        QFETCH(int, value);
        QFETCH(QString, format);

        WindowFixture f{targetInterfaceType(type)};
        // The rows report the update's steps themselves. A click must therefore not set off a
        // scripted run that adds its own, as "click only disables" relies on.
        f.updater->run_update = false;
        // The "start" row has an empty string, which must yield no event at all rather than one
        // with an empty name.
        for (const QString& event : events.split(' ', Qt::SkipEmptyParts))
            play(f, event);

        auto* button = f.widget<QPushButton>("updateButton");
        auto* bar = f.widget<QProgressBar>("progressBar");
        QCOMPARE(button->isEnabled(), enabled);
        QCOMPARE(button->text(), text);
        // The style does not simply follow the enabled state: after a click the button is disabled
        // but keeps the enabled style.
        QCOMPARE(button->styleSheet(), blackText ? kButtonEnabledStyle : kButtonDisabledStyle);
        QCOMPARE(bar->value(), value);
        QCOMPARE(bar->format(), format);
    }

    void clickRunsOneUpdate()
    {
        WindowFixture f(kUart, "firmware_filename=fw.bin");
        play(f, "connected");
        // The spy has to be connected before the click, or it would miss the signal.
        QSignalSpy started(f.window.get(), &MainWindow::UpdateDevice);
        play(f, "click");
        QCOMPARE(started.count(), 1);
        // The update does not finish within the click, so the text is polled while events are
        // processed, for up to 5 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(f.widget<QPushButton>("updateButton")->text(), QString("DONE"), 5000);
        // The upload must get the configured file name resolved against the installation
        // directory. The parentheses around the list keep the macro from splitting it at its
        // comma.
        QCOMPARE(f.updater->calls(), (QStringList{"upload:" + f.installation.path() + "/fw.bin", "reset"}));
        QCOMPARE(f.widget<QProgressBar>("progressBar")->value(), 100);
        // A second click on the disabled button starts nothing.
        play(f, "click");
        QCOMPARE(started.count(), 1);
    }

    void closingWaitsForARunningUpdate()
    {
        auto f = std::make_unique<WindowFixture>(kUart);
        // Makes the upload long enough for the window to be closed while it is still going on.
        f->updater->upload_ms = 600;
        ScriptedUpdater* updater = f->updater;
        play(*f, "connected");
        QTest::mouseClick(f->widget<QPushButton>("updateButton"), Qt::LeftButton);
        // A recorded call proves that the upload has begun; the next check proves that it has not
        // ended. Without both, closing would not be tested against a running update.
        QTRY_VERIFY_WITH_TIMEOUT(!updater->calls().isEmpty(), 2000);
        QVERIFY(!updater->upload_done);
        QElapsedTimer timer;
        timer.start();
        bool done_when_window_gone = false;
        QObject::connect(updater, &QObject::destroyed, [&] { done_when_window_gone = updater->upload_done; });
        // Destroying the window has to block until the upload is over.
        f->window.reset();
        QVERIFY(done_when_window_gone);
        // Of the 600 ms, up to 300 may pass between the start of the upload and the start of the
        // timer; the rest must be spent waiting in reset().
        QVERIFY(timer.elapsed() >= 300);
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
