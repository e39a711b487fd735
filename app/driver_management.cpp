/*
 * Brings the macOS bridge driver to the version the program carries and makes sure the system has
 * enabled it. RunDriverSteps leads: it compares the installed and carried executables, asks the
 * user, removes and copies as needed, and finally reads the system's extension listing. The work
 * is done by child processes that are waited for in turn. A refusal, a failed removal or a driver
 * that is not enabled ends the start-up, and the window's constructor then starts no detection.
 */
#include "driver_management.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include "mainwindow.h"

namespace {

// The bundle identifier of the bridge vendor's driver extension as the
// system's listing shows it.
const QString kDriverExtensionId = QStringLiteral("com.silabs.cp210x");

QString executableIn(const QString& app)
{
    return app + QStringLiteral("/Contents/MacOS/CP210xVCPDriver");
}

// Administrator rights come from the system's own password prompt.
QString removalScript(const QString& installed_app)
{
    // For the default path the shell command reads: rm -rf /Applications/CP210xVCPDriver.app.
    return QStringLiteral("do shell script \"%1\" with administrator privileges")
        .arg(QStringLiteral("rm -rf ") + installed_app);
}

void logFailure(const char* what, const QProcess& process)
{
    qDebug().noquote().nospace() << what << process.errorString();
}

// Ends the program once the event loop runs; the window shows for a moment.
bool endStartUp()
{
    // A direct quit() would have no effect here, because these steps run in the window's
    // constructor, before exec(). The constant false lets RunDriverSteps end with "return
    // endStartUp()".
    QTimer::singleShot(1000, Qt::PreciseTimer, &QCoreApplication::quit);
    return false;
}

}  // namespace

namespace driver {

// Any answer but Yes, closing the dialog included, counts as a refusal.
bool askInstallMissing(QWidget* parent)
{
    return QMessageBox::question(parent, QStringLiteral("No driver detected"),
                                 QStringLiteral("No driver is installed. Do you want to proceed with the installation "
                                                "of the driver? (you will be prompted for your password)"),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

bool askReplaceOutdated(QWidget* parent)
{
    return QMessageBox::question(parent, QStringLiteral("Old driver detected"),
                                 QStringLiteral("An old version of the driver is installed. Do you want to proceed "
                                                "with the installation of the new driver? (you will be prompted for "
                                                "your password)"),
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void tellNotEnabled(QWidget* parent)
{
    QMessageBox::information(parent, QStringLiteral("Driver Status"),
                             QStringLiteral("Driver not enabled. To enable open System Settings -> Security & "
                                            "Privacy and click allow for CP210xVCPDriver"),
                             QMessageBox::Ok);
}

QString carriedApplication()
{
    // applicationDirPath() needs the application object. DriverSeams calls this function for its
    // default value, so a default DriverSeams must not be created before the QApplication.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/CP210xVCPDriver.app");
}

}  // namespace driver

int MainWindow::CheckDriverVersion(const DriverSeams& seams)
{
    if (!QFile::exists(seams.installed_app))
        return kDriverMissing;
    QFile installed(executableIn(seams.installed_app));
    QFile carried(executableIn(seams.carried_app));
    // An executable that cannot be opened, on either side, is reported like a missing driver, so
    // the user is asked about an installation.
    if (!installed.open(QIODevice::ReadOnly) || !carried.open(QIODevice::ReadOnly))
        return kDriverMissing;

    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A read error gives an empty digest, which differs from any real one.
    const QByteArray installed_digest = hash.addData(&installed) ? hash.result() : QByteArray();
    // Without the reset the second digest would cover the bytes of both files and equal files
    // would look different.
    hash.reset();
    const QByteArray carried_digest = hash.addData(&carried) ? hash.result() : QByteArray();
    // Any difference means replacing, even when the installed one is newer.
    return installed_digest == carried_digest ? kDriverUpToDate : kDriverOutdated;
}

bool MainWindow::UninstallDriver(const DriverSeams& seams)
{
    QProcess process;
    // The driver's own uninstall must come first, as its executable lies inside the bundle that
    // the second step deletes.
    process.start(executableIn(seams.installed_app), {QStringLiteral("uninstall")});
    // False means that the process did not start or did not end in time; exit codes are not looked
    // at. On the early return the QProcess destructor kills a process that is still running.
    if (!process.waitForFinished(seams.long_wait_ms)) {
        logFailure("Uninstall failed with error: ", process);
        return false;
    }
    process.start(seams.osascript, {QStringLiteral("-e"), removalScript(seams.installed_app)});
    if (!process.waitForFinished(seams.long_wait_ms)) {
        logFailure("Removing old driver failed with error: ", process);
        return false;
    }
    return true;
}

bool MainWindow::InstallDriver(const DriverSeams& seams)
{
    // A step that fails is only logged: the enabled check that follows decides.
    QProcess process;
    // The bundle is a folder, hence -R. If the target folder already existed, cp would put the
    // copy inside it, so an outdated bundle has to be removed by UninstallDriver beforehand.
    process.start(seams.cp, {QStringLiteral("-R"), seams.carried_app, seams.installed_app});
    if (!process.waitForFinished(seams.short_wait_ms))
        logFailure("Copy failed with error: ", process);

    // Run from the installed place, not from the carried bundle, so the copy has to come first.
    process.start(executableIn(seams.installed_app), {QStringLiteral("install")});
    if (!process.waitForStarted(seams.short_wait_ms))
        logFailure("Install failed to start with error: ", process);
    if (!process.waitForFinished(seams.long_wait_ms))
        logFailure("Install failed with error: ", process);
    return true;
}

bool MainWindow::CheckDriverEnabled(const DriverSeams& seams)
{
    QProcess process;
    process.start(seams.systemextensionsctl, {QStringLiteral("list")});
    // A listing still running at the limit is judged on what it wrote so far.
    process.waitForFinished(seams.short_wait_ms);
    const QString listing = QString::fromUtf8(process.readAllStandardOutput());
    // The dot does not match a line break, so the identifier and the state must stand on the same
    // line; another extension's enabled state does not count. An empty listing gives false.
    const QRegularExpression enabled(kDriverExtensionId + QStringLiteral(".*\\[activated enabled\\]"));
    return enabled.globalMatch(listing).hasNext();
}

bool MainWindow::RunDriverSteps()
{
    const DriverSeams& driver = seams_.driver;
    if (!driver.run)
        return true;

    switch (CheckDriverVersion(driver)) {
    case kDriverMissing:
        if (!driver.ask_install_missing(this))
            return endStartUp();
        InstallDriver(driver);
        break;
    case kDriverOutdated:
        // The order matters: nothing is removed before the user agrees, and nothing is installed
        // after a failed removal.
        if (!driver.ask_replace_outdated(this) || !UninstallDriver(driver))
            return endStartUp();
        InstallDriver(driver);
        break;
    // An up-to-date driver needs no installation but still has to pass the enabled check below.
    default:
        break;
    }

    // Handles the events that piled up while the child processes blocked this thread.
    QCoreApplication::processEvents();
    if (CheckDriverEnabled(driver))
        return true;
    // The dialog blocks until it is closed, so the quit delay starts after the user has read it.
    driver.tell_not_enabled(this);
    return endStartUp();
}
