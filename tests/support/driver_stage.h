#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "driver_management.h"

namespace test_support {

// A stand-in for the Mac around the bridge driver: an "/Applications" folder,
// the copy of the driver application that the program carries, and scripts
// playing the driver application, osascript, systemextensionsctl and cp. Each
// script records how it was called; the dialogs answer as the test says.
class DriverStage {
public:
    enum class Installed { None, Same, Different, AppWithoutExecutable, ExecutableUnreadable };

    DriverStage();

    void install(Installed state);
    // What systemextensionsctl lists.
    void setListing(const QByteArray& text);
    // The driver application sleeps instead of finishing when called with this argument.
    void makeDriverHang(const QString& argument);
    // systemextensionsctl writes its listing and then does not finish.
    void makeListingHang();
    // Every stand-in does its work and then exits with this status.
    void setExitCode(int code);
    // The program's path then leads nowhere.
    void removeProgram(const QString& name);

    // Steps switched on, the stand-ins' paths, the scripted dialogs and
    // waits long enough for a script.
    DriverSeams seams();

    // Each call: the program's path, then its arguments.
    QList<QStringList> calls() const;

    QString installedApp() const { return root(QStringLiteral("Applications/CP210xVCPDriver.app")); }
    QString carriedApp() const { return root(QStringLiteral("Resources/CP210xVCPDriver.app")); }
    QString installedExecutable() const { return installedApp() + QStringLiteral("/Contents/MacOS/CP210xVCPDriver"); }
    QString carriedExecutable() const { return carriedApp() + QStringLiteral("/Contents/MacOS/CP210xVCPDriver"); }
    QString program(const QString& name) const;

    // The answer of both questions; the dialogs shown, in order.
    bool answer_yes = false;
    QStringList dialogs;
    QWidget* dialog_parent = nullptr;

private:
    QString root(const QString& relative) const { return dir_.filePath(relative); }
    QByteArray driverScript(const QByteArray& version) const;
    QByteArray recorder() const;
    void writeScript(const QString& path, const QByteArray& body) const;
    // Writes every stand-in as the settings above say.
    void writeAll();

    QTemporaryDir dir_;
    QString hang_argument_;
    bool listing_hangs_ = false;
    int exit_code_ = 0;
    Installed installed_ = Installed::None;
    QStringList removed_;
};

}  // namespace test_support
