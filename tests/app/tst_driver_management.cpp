#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <optional>

#include "driver_stage.h"
#include "pending_timers.h"
#include "window_fixture.h"

using test_support::DriverStage;
using test_support::PendingTimer;
using test_support::WindowFixture;
using Installed = DriverStage::Installed;

// QTest::addColumn and QFETCH carry the value in a QVariant and need the type registered. The
// macro has to stand outside the anonymous namespace, before the first use.
Q_DECLARE_METATYPE(Installed)

namespace {

// The two listings below are built from this one during static initialisation, which follows the
// order of definition within a file, so it must stay above them.
const QByteArray kListingHead =
    "2 extension(s)\n"
    "--- com.apple.system_extension.driver_extension\n"
    "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
// A row is separated by tabs and carries the two stars, the identifier and the state all on one
// line. The check has to find identifier and state together there.
const QByteArray kEnabled =
    kListingHead + "*\t*\tZ2SG5H3HC8\tcom.silabs.cp210x (6.0.2/6.0.2)\tCP210xVCPDriver\t[activated enabled]\n";
// Same team, identifier and version as the enabled row. It differs in the missing stars and in the
// state, so a check that looked for the identifier alone would wrongly accept it.
const QByteArray kWaiting =
    kListingHead + "\t\tZ2SG5H3HC8\tcom.silabs.cp210x (6.0.2/6.0.2)\tCP210xVCPDriver\t[activated waiting for user]\n";

// The %1 is filled with the path of the installed application before the comparison, so the
// removal must name exactly that path and nothing beside it.
const char* kRemovalScript = "do shell script \"rm -rf %1\" with administrator privileges";

// Recognises the quit by interval and timer type alone. Another precise single shot of 1000 ms
// would match too, which is why the tests compare counts before and after instead of expecting an
// absolute number.
bool isQuit(const PendingTimer& t)
{
    return t.interval_ms == 1000 && t.type == Qt::PreciseTimer;
}

int quitsArmed()
{
    int count = 0;
    for (const PendingTimer& t : test_support::pendingSingleShots())
        count += isQuit(t) ? 1 : 0;
    return count;
}

// Looks for the first device poll, 100 ms after the start. Unlike the quit it is tied to its
// receiver and slot, so a poll belonging to another window does not count.
bool pollArmed(const MainWindow* window)
{
    for (const PendingTimer& t : test_support::pendingSingleShots()) {
        if (t.interval_ms == 100 && t.type == Qt::PreciseTimer &&
            test_support::callsSlot(t, window, SLOT(onCheckForUnit())))
            return true;
    }
    return false;
}

// Each call as the program's role and its first argument; the operations'
// own tests look at the whole command lines.
QStringList roles(const DriverStage& stage)
{
    // Shortens a recorded call to a form that fits a table: a path ending in /cp with -R as its
    // first argument becomes "cp -R". The temporary location of the stage drops out of the
    // comparison.
    QStringList roles;
    for (const QStringList& call : stage.calls()) {
        QString role = call.first();
        // The driver's executable is recognised by its full path and gets a fixed role. The other
        // programs keep the part after the last slash.
        if (role == stage.installedExecutable())
            role = QStringLiteral("driver");
        else
            role = role.section(QLatin1Char('/'), -1);
        // value(1) yields an empty string for a call without arguments, where at(1) would be out
        // of range. Such a call would show up as its role followed by a blank.
        roles << role + QLatin1Char(' ') + call.value(1);
    }
    return roles;
}

// Must run before the code under test. An announced message is kept out of the log, and one that
// never arrives fails the test, so the patterns are requirements and not just filters.
void expectDebug(const QStringList& patterns)
{
    for (const QString& pattern : patterns)
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression(pattern));
}

}  // namespace

class TestDriverManagement : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after every test function and every data row, also when the row has
    // failed.
    void cleanup()
    {
        // A quit left armed must not end a later test's event loop.
        test_support::dropPendingSingleShots();
    }

    void defaults()
    {
        // Nothing is replaced here: these are the values the application itself starts with.
        const DriverSeams seams;
#ifdef Q_OS_MACOS
        QVERIFY(seams.run);
#else
        QVERIFY(!seams.run);
#endif
        QCOMPARE(seams.installed_app, QString("/Applications/CP210xVCPDriver.app"));
        // The comparison is textual, so the ".." stays in the expected path and would no longer
        // match if the default were normalised.
        QCOMPARE(seams.carried_app, QCoreApplication::applicationDirPath() + "/../Resources/CP210xVCPDriver.app");
        QCOMPARE(seams.osascript, QString("osascript"));
        QCOMPARE(seams.systemextensionsctl, QString("systemextensionsctl"));
        QCOMPARE(seams.cp, QString("cp"));
        QCOMPARE(seams.short_wait_ms, 30000);
        QCOMPARE(seams.long_wait_ms, 60000);
    }

    void checkDriverVersion_data()
    {
        QTest::addColumn<Installed>("installed");
        QTest::addColumn<bool>("carriedMissing");
        QTest::addColumn<int>("result");

        // A byte-for-byte match is the only way to be up to date. Whatever prevents the
        // comparison, be it no application, no executable, an unreadable one or no carried copy,
        // counts as missing and not as outdated.
        QTest::newRow("identical") << Installed::Same << false << kDriverUpToDate;
        QTest::newRow("one byte differs") << Installed::Different << false << kDriverOutdated;
        QTest::newRow("not installed") << Installed::None << false << kDriverMissing;
        QTest::newRow("application without executable") << Installed::AppWithoutExecutable << false
                                                         << kDriverMissing;
        QTest::newRow("executable unreadable") << Installed::ExecutableUnreadable << false << kDriverMissing;
        QTest::newRow("carried copy missing") << Installed::Same << true << kDriverMissing;
    }
    void checkDriverVersion()
    {
        QFETCH(Installed, installed);
        QFETCH(bool, carriedMissing);
        QFETCH(int, result);

        DriverStage stage;
        stage.install(installed);
        // The installed side is intact in this row, so the result can come only from the absent
        // carried copy.
        if (carriedMissing)
            QVERIFY(QDir(stage.carriedApp()).removeRecursively());
        QCOMPARE(MainWindow::CheckDriverVersion(stage.seams()), result);
        // The version is judged from the files alone, and no program may be started for it.
        QVERIFY(stage.calls().isEmpty());
    }

    void checkDriverVersionNewerInstalled()
    {
        // The carried copy is not known to be newer: any difference counts.
        DriverStage stage;
        stage.install(Installed::Same);
        QFile file(stage.installedExecutable());
        // Appending keeps the original bytes in place, so the two files agree up to the end of the
        // carried one and differ only in what follows. A comparison that stopped at the shorter
        // length would miss it.
        QVERIFY(file.open(QIODevice::Append));
        file.write("# a later release\n");
        // Closing flushes QFile's buffer. Without it the check could still read the unchanged
        // file, because the object lives until the end of the test.
        file.close();
        QCOMPARE(MainWindow::CheckDriverVersion(stage.seams()), kDriverOutdated);
    }

    void checkDriverEnabled_data()
    {
        QTest::addColumn<QByteArray>("listing");
        QTest::addColumn<bool>("enabled");

        // The negative rows hold the right words in the wrong places: the state on the line below
        // its identifier, or an enabled state that belongs to another extension. A match must
        // therefore stay within one line and begin at the driver's own identifier.
        QTest::newRow("activated enabled") << kEnabled << true;
        QTest::newRow("waiting for user") << kWaiting << false;
        QTest::newRow("state on the next line")
            << kListingHead + "*\t*\tZ2SG5H3HC8\tcom.silabs.cp210x (6.0.2/6.0.2)\tCP210xVCPDriver\n"
                              "[activated enabled]\n"
            << false;
        QTest::newRow("another extension enabled")
            << kListingHead + "*\t*\tAB12CD34EF\tcom.example.other (1.0/1)\tOther\t[activated enabled]\n" +
                   "\t\tZ2SG5H3HC8\tcom.silabs.cp210x (6.0.2/6.0.2)\tCP210xVCPDriver\t[terminated waiting to "
                   "uninstall on reboot]\n"
            << false;
        // After a replacement the old version waits for a reboot beside the new one.
        QTest::newRow("old waiting, new enabled") << kWaiting + kEnabled.mid(kListingHead.size()) << true;
        // The identifier stands in the pattern as it is, so its dots match any character.
        QTest::newRow("dots match anything")
            << kListingHead +
                   "*\t*\tZ2SG5H3HC8\tcomXsilabsXcp210x (6.0.2/6.0.2)\tCP210xVCPDriver\t[activated enabled]\n"
            << true;
        // No output at all reads as not enabled.
        QTest::newRow("empty") << QByteArray() << false;
    }
    void checkDriverEnabled()
    {
        QFETCH(QByteArray, listing);
        QFETCH(bool, enabled);

        DriverStage stage;
        stage.setListing(listing);
        QCOMPARE(MainWindow::CheckDriverEnabled(stage.seams()), enabled);
        // Exactly one call with exactly one argument, compared with the full path of the stage's
        // program, so a system program of the same name cannot stand in for it.
        QCOMPARE(stage.calls(), (QList<QStringList>{{stage.program("systemextensionsctl"), "list"}}));
    }

    void checkDriverEnabledWithoutItsProgram()
    {
        DriverStage stage;
        // The listing would say enabled if it could be read, so a false result can come only from
        // the program being gone.
        stage.setListing(kEnabled);
        stage.removeProgram("systemextensionsctl");
        QVERIFY(!MainWindow::CheckDriverEnabled(stage.seams()));
    }

    void checkDriverEnabledPastItsLimit()
    {
        DriverStage stage;
        stage.setListing(kEnabled);
        // The program prints its listing and then does not end. The expected answer is still true:
        // what has arrived when the limit is reached gets evaluated, and running past the limit is
        // not a failure here.
        stage.makeListingHang();
        DriverSeams seams = stage.seams();
        // Shortened from the default of 30000 ms to keep the test quick. The upper bound of 3000
        // ms below leaves two seconds for a slow machine and still proves that the wait was cut
        // off.
        seams.short_wait_ms = 1000;
        QElapsedTimer clock;
        clock.start();
        QVERIFY(MainWindow::CheckDriverEnabled(seams));
        QVERIFY(clock.elapsed() < 3000);
    }

    void uninstallDriver_data()
    {
        QTest::addColumn<QString>("hang");
        QTest::addColumn<QString>("missingProgram");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QStringList>("debug");

        // The calls column tells how far the removal got. The driver's own uninstall comes first,
        // and the script that deletes the application runs only after it has finished.
        QTest::newRow("both finish") << "" << "" << 0 << true << QStringList{"driver uninstall", "osascript -e"}
                                     << QStringList{};
        // Only starting and finishing in time matter. With an exit code of 1 from the programs
        // both steps still run and the result stays true.
        QTest::newRow("failing exit codes count as finished")
            << "" << "" << 1 << true << QStringList{"driver uninstall", "osascript -e"} << QStringList{};
        // A timeout in the first step ends the removal, so osascript is not called and the
        // application is left where it is.
        QTest::newRow("uninstall past its limit") << "uninstall" << "" << 0 << false
                                                  << QStringList{"driver uninstall"}
                                                  << QStringList{"^Uninstall failed with error: .+"};
        // The first step has already run when the second fails to start. A program that is missing
        // cannot record a call, so the list ends after the uninstall.
        QTest::newRow("osascript missing") << "" << "osascript" << 0 << false << QStringList{"driver uninstall"}
                                           << QStringList{"^Removing old driver failed with error: .+"};
    }
    void uninstallDriver()
    {
        QFETCH(QString, hang);
        QFETCH(QString, missingProgram);
        QFETCH(int, exitCode);
        QFETCH(bool, result);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, debug);

        DriverStage stage;
        stage.install(Installed::Different);
        stage.makeDriverHang(hang);
        stage.setExitCode(exitCode);
        stage.removeProgram(missingProgram);
        DriverSeams seams = stage.seams();
        // Only a row that is meant to hang gets the short limit. The others keep the stage's own,
        // so a slow start of a program is not mistaken for a timeout.
        if (!hang.isEmpty())
            seams.long_wait_ms = 400;
        expectDebug(debug);

        QCOMPARE(MainWindow::UninstallDriver(seams), result);
        QCOMPARE(roles(stage), calls);
        // mid(1) drops the program and leaves its arguments. They are checked in full here,
        // because roles() shows just the first one and would not reveal a wrong path in the
        // script.
        if (calls.size() == 2) {
            QCOMPARE(stage.calls().at(0).mid(1), QStringList{"uninstall"});
            QCOMPARE(stage.calls().at(1).mid(1),
                     (QStringList{"-e", QString::fromLatin1(kRemovalScript).arg(stage.installedApp())}));
        }
    }

    void uninstallDriverWithoutDriver()
    {
        // A fresh stage has no driver installed, so the uninstall cannot start. The removal then
        // reports false and does not go on to the script.
        DriverStage stage;
        expectDebug({"^Uninstall failed with error: .+"});
        QVERIFY(!MainWindow::UninstallDriver(stage.seams()));
        QVERIFY(stage.calls().isEmpty());
    }

    void installDriver_data()
    {
        QTest::addColumn<QString>("hang");
        QTest::addColumn<QString>("missingProgram");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QStringList>("debug");
        QTest::addColumn<int>("versionAfter");

        // versionAfter is the result of a real version check after the installation, so it shows
        // whether the copy arrived regardless of what the installation returned.
        QTest::newRow("copies and installs") << "" << "" << QStringList{"cp -R", "driver install"} << QStringList{}
                                             << kDriverUpToDate;
        // A failed copy does not stop the sequence. The install step is still tried, finds no
        // executable, and reports both the failed start and the failed wait, which makes three
        // messages in all.
        QTest::newRow("cp missing") << "" << "cp" << QStringList{}
                                    << QStringList{"^Copy failed with error: .+",
                                                   "^Install failed to start with error: .+",
                                                   "^Install failed with error: .+"}
                                    << kDriverMissing;
        // The copy is finished before the driver's install command runs. A timeout there leaves
        // the new application in place, so the version check finds it up to date.
        QTest::newRow("install past its limit") << "install" << "" << QStringList{"cp -R", "driver install"}
                                                << QStringList{"^Install failed with error: .+"} << kDriverUpToDate;
    }
    void installDriver()
    {
        QFETCH(QString, hang);
        QFETCH(QString, missingProgram);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, debug);
        QFETCH(int, versionAfter);

        DriverStage stage;
        stage.makeDriverHang(hang);
        stage.removeProgram(missingProgram);
        DriverSeams seams = stage.seams();
        if (!hang.isEmpty())
            seams.long_wait_ms = 400;
        expectDebug(debug);

        // True is expected in every row, also where the copy or the install step fails. The return
        // value therefore does not tell whether the driver is in place; the version check at the
        // end does.
        QVERIFY(MainWindow::InstallDriver(seams));
        QCOMPARE(roles(stage), calls);
        // When anything was called, the first call is the copy. Source and destination are
        // compared in this order, since swapping them would overwrite the carried application.
        if (!calls.isEmpty())
            QCOMPARE(stage.calls().first().mid(1), (QStringList{"-R", stage.carriedApp(), stage.installedApp()}));
        QCOMPARE(MainWindow::CheckDriverVersion(seams), versionAfter);
    }

    // The whole start: questions, removal and installation, the enabled
    // check, then either the first device poll or the quit.
    void startUpSteps_data()
    {
        QTest::addColumn<Installed>("installed");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<QByteArray>("listing");
        QTest::addColumn<QString>("hang");
        QTest::addColumn<QString>("missingProgram");
        QTest::addColumn<QStringList>("dialogs");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QStringList>("debug");
        QTest::addColumn<bool>("quit");

        // Shared by the columns for dialogs, calls and debug messages, which have the same type.
        const QStringList none;
        // No question is asked here, so the value for yes has no effect. The listing is still
        // consulted, because a driver that is installed need not be enabled.
        QTest::newRow("up to date") << Installed::Same << false << kEnabled << "" << "" << none
                                    << QStringList{"systemextensionsctl list"} << none << false;
        QTest::newRow("up to date, not enabled") << Installed::Same << false << kWaiting << "" << ""
                                                 << QStringList{"not enabled"}
                                                 << QStringList{"systemextensionsctl list"} << none << true;
        QTest::newRow("missing, yes") << Installed::None << true << kEnabled << "" << "" << QStringList{"missing"}
                                      << QStringList{"cp -R", "driver install", "systemextensionsctl list"} << none
                                      << false;
        // A start can show two dialogs: the question comes before the installation, and the notice
        // about the driver not being enabled comes after the listing has been read.
        QTest::newRow("missing, yes, not enabled")
            << Installed::None << true << kWaiting << "" << "" << QStringList{"missing", "not enabled"}
            << QStringList{"cp -R", "driver install", "systemextensionsctl list"} << none << true;
        // Declining starts no program at all, not even the listing, and leads straight to the
        // quit.
        QTest::newRow("missing, no") << Installed::None << false << kEnabled << "" << "" << QStringList{"missing"}
                                     << none << none << true;
        QTest::newRow("executable missing, no") << Installed::AppWithoutExecutable << false << kEnabled << "" << ""
                                                << QStringList{"missing"} << none << none << true;
        // The longest path. The old driver has to be gone before the new one is copied, and the
        // enabled check comes last, so it judges the driver just installed.
        QTest::newRow("outdated, yes")
            << Installed::Different << true << kEnabled << "" << "" << QStringList{"outdated"}
            << QStringList{"driver uninstall", "osascript -e", "cp -R", "driver install", "systemextensionsctl list"}
            << none << false;
        // A failed removal ends the start: nothing is copied or listed, no further dialog appears,
        // and the window quits.
        QTest::newRow("outdated, yes, removal past its limit")
            << Installed::Different << true << kEnabled << "uninstall" << "" << QStringList{"outdated"}
            << QStringList{"driver uninstall"} << QStringList{"^Uninstall failed with error: .+"} << true;
        QTest::newRow("outdated, no") << Installed::Different << false << kEnabled << "" << ""
                                      << QStringList{"outdated"} << none << none << true;
        // When the listing cannot be obtained, the start treats the driver as not enabled, with
        // the same notice and the same quit. No debug message is expected for it.
        QTest::newRow("systemextensionsctl missing") << Installed::Same << false << kEnabled << ""
                                                     << "systemextensionsctl" << QStringList{"not enabled"} << none
                                                     << none << true;
    }
    void startUpSteps()
    {
        QFETCH(Installed, installed);
        QFETCH(bool, yes);
        QFETCH(QByteArray, listing);
        QFETCH(QString, hang);
        QFETCH(QString, missingProgram);
        QFETCH(QStringList, dialogs);
        QFETCH(QStringList, calls);
        QFETCH(QStringList, debug);
        QFETCH(bool, quit);

        // The stage has to be complete before the window is built, because the steps have already
        // run when the fixture's constructor returns. Being declared first, it is also destroyed
        // after the window that uses its seams.
        DriverStage stage;
        stage.install(installed);
        stage.setListing(listing);
        stage.makeDriverHang(hang);
        stage.removeProgram(missingProgram);
        stage.answer_yes = yes;
        MainWindowSeams seams;
        seams.driver = stage.seams();
        if (!hang.isEmpty())
            seams.driver.long_wait_ms = 400;
        expectDebug(debug);

        // Taken just before the window is created, so that only a quit armed by this window enters
        // the difference.
        const int quits_before = quitsArmed();
        WindowFixture f(kUart, QByteArray(), FirmwareUpdaterBase::Finish::InSlot, seams);
        QCOMPARE(stage.dialogs, dialogs);
        // Without a dialog there is no recorded parent to compare. With one, it must be the window
        // under construction.
        if (!dialogs.isEmpty())
            QCOMPARE(stage.dialog_parent, static_cast<QWidget*>(f.window.get()));
        QCOMPARE(roles(stage), calls);
        QCOMPARE(quitsArmed() - quits_before, quit ? 1 : 0);
        // Poll and quit exclude each other: a start that gives up must not begin looking for a
        // device, and one that goes on must arm the poll.
        QCOMPARE(pollArmed(f.window.get()), !quit);
        QVERIFY(!f.window->isVisible());
    }

    void stepsOffWhereTheSystemBringsTheDriver()
    {
#ifdef Q_OS_MACOS
        QSKIP("the bridge driver is an application of its own here");
#endif
        // The window gets the default seams, whose run flag is off outside macOS. The start then
        // skips the driver steps and goes directly to the poll, without arming a quit.
        const int quits_before = quitsArmed();
        WindowFixture f(kUart);
        QCOMPARE(quitsArmed(), quits_before);
        QVERIFY(pollArmed(f.window.get()));
    }

    void quitEndsTheEventLoopAfterOneSecond()
    {
        // A missing driver and the answer no form the shortest way to the quit.
        DriverStage stage;
        stage.answer_yes = false;
        MainWindowSeams seams;
        seams.driver = stage.seams();

        QElapsedTimer clock;
        // Started before the window is built, because the one-second timer is armed during
        // construction. Measured from after it, the time could fall below one second.
        clock.start();
        WindowFixture f(kUart, QByteArray(), FirmwareUpdaterBase::Finish::InSlot, seams);
        f.window->show();
        // Serves as the context of the fallback timer. Once it is destroyed at the end of the
        // test, the lambda can no longer run and end a later event loop.
        QObject guard;
        // Keeps the test from hanging if the quit never comes. Its status of 7 is distinct from
        // the 0 of a normal quit, and its 4000 ms lie beyond the accepted maximum of 3000.
        QTimer::singleShot(4000, &guard, [] { QCoreApplication::exit(7); });
        const int status = QCoreApplication::exec();
        const qint64 elapsed = clock.elapsed();

        QCOMPARE(status, 0);
        // The lower bound allows 5 ms for timer rounding. The upper one leaves room for building
        // and showing the window.
        QVERIFY2(elapsed >= 995 && elapsed < 3000, qPrintable(QString::number(elapsed)));
        QCOMPARE(stage.dialogs, QStringList{"missing"});
    }

    // The real boxes: their titles, texts, buttons, and what counts as consent.
    void dialogs_data()
    {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("press");
        QTest::addColumn<bool>("consent");

        // Only pressing Yes is consent. Closing a question counts like No, so dismissing it can
        // never start an installation.
        QTest::newRow("missing, yes") << "missing" << "yes" << true;
        QTest::newRow("missing, no") << "missing" << "no" << false;
        QTest::newRow("missing, closed") << "missing" << "close" << false;
        QTest::newRow("outdated, yes") << "outdated" << "yes" << true;
        QTest::newRow("outdated, no") << "outdated" << "no" << false;
        QTest::newRow("outdated, closed") << "outdated" << "close" << false;
        // This box asks nothing and returns no answer, so false is simply the untouched initial
        // value of the result.
        QTest::newRow("not enabled, ok") << "not enabled" << "ok" << false;
    }
    void dialogs()
    {
        QFETCH(QString, box);
        QFETCH(QString, press);
        QFETCH(bool, consent);

        // Holds copies of the box's properties, because they are compared only after the box has
        // been answered and its call has returned.
        struct Seen {
            QString title, text;
            QMessageBox::StandardButtons buttons;
            QMessageBox::Icon icon;
            QWidget* parent;
        };
        std::optional<Seen> seen;
        QWidget parent;
        QTimer answer;
        answer.setInterval(10);
        // Counts the ticks that find a box still hidden. The 301st takes the box anyway, after
        // about three seconds at 10 ms a tick.
        int tries = 0;
        // The calls that show a box block until it is answered. This timer keeps firing in the
        // box's own event loop and plays the user from there.
        connect(&answer, &QTimer::timeout, [&] {
            QMessageBox* shown = nullptr;
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (auto* b = qobject_cast<QMessageBox*>(w)) {
                    // Never wait for ever on a box that does not show.
                    if (b->isVisible() || ++tries > 300)
                        shown = b;
                }
            }
            if (!shown)
                return;
            // Stopped before the answer is given, so a further tick cannot record or click a
            // second time.
            answer.stop();
            // Recorded before the click, since the answer closes the box and its object may not
            // outlive that.
            seen = Seen{shown->windowTitle(), shown->text(), shown->standardButtons(), shown->icon(),
                        shown->parentWidget()};
            if (press == "yes")
                shown->button(QMessageBox::Yes)->click();
            else if (press == "no")
                shown->button(QMessageBox::No)->click();
            else if (press == "ok")
                shown->button(QMessageBox::Ok)->click();
            else
                shown->close();
        });
        // Must be running before the box is opened, as nothing after the blocking call is reached
        // until somebody answers.
        answer.start();

        // Default seams contain the real message boxes, where the stage's seams only note that a
        // dialog was asked for.
        const DriverSeams seams;
        bool result = false;
        if (box == "missing")
            result = seams.ask_install_missing(&parent);
        else if (box == "outdated")
            result = seams.ask_replace_outdated(&parent);
        else
            seams.tell_not_enabled(&parent);

        // Has to come first: it fails the test and returns if no box was seen, and the lines below
        // read the recorded values without checking again.
        QVERIFY(seen.has_value());
        QCOMPARE(result, consent);
        QCOMPARE(seen->parent, &parent);
        if (box == "missing") {
            QCOMPARE(seen->title, QString("No driver detected"));
            QCOMPARE(seen->text, QString("No driver is installed. Do you want to proceed with the installation of "
                                         "the driver? (you will be prompted for your password)"));
        } else if (box == "outdated") {
            QCOMPARE(seen->title, QString("Old driver detected"));
            QCOMPARE(seen->text, QString("An old version of the driver is installed. Do you want to proceed with "
                                         "the installation of the new driver? (you will be prompted for your "
                                         "password)"));
        } else {
            QCOMPARE(seen->title, QString("Driver Status"));
            QCOMPARE(seen->text, QString("Driver not enabled. To enable open System Settings -> Security & Privacy "
                                         "and click allow for CP210xVCPDriver"));
        }
        // The button sets are compared for equality, so an additional button would fail as well as
        // a missing one.
        if (box == "not enabled") {
            QCOMPARE(seen->icon, QMessageBox::Information);
            QCOMPARE(seen->buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        } else {
            QCOMPARE(seen->icon, QMessageBox::Question);
            QCOMPARE(seen->buttons, QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No));
        }
    }
};

// Creates the QApplication that the windows and boxes need before running the tests. The moc
// output is included below because a class with Q_OBJECT is defined in this source file and not in
// a header.
QTEST_MAIN(TestDriverManagement)
#include "tst_driver_management.moc"
