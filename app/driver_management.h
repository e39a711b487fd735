#pragma once

#include <QString>

#include <functional>

class QWidget;

// What MainWindow::CheckDriverVersion finds.
inline constexpr int kDriverUpToDate = 0;
inline constexpr int kDriverMissing = 1;
inline constexpr int kDriverOutdated = 2;

namespace driver {

// The real dialogs; true means the user pressed Yes.
bool askInstallMissing(QWidget* parent);
bool askReplaceOutdated(QWidget* parent);
void tellNotEnabled(QWidget* parent);

// The copy of the driver application that the program carries in its bundle.
QString carriedApplication();

}  // namespace driver

// What the bridge-driver steps reach outside the program through; tests put
// their own in place.
struct DriverSeams {
    // Only on macOS is the bridge driver an application of its own; elsewhere
    // the serial driver comes with the operating system.
#ifdef Q_OS_MACOS
    bool run = true;
#else
    bool run = false;
#endif
    QString installed_app = QStringLiteral("/Applications/CP210xVCPDriver.app");
    QString carried_app = driver::carriedApplication();
    QString osascript = QStringLiteral("osascript");
    QString systemextensionsctl = QStringLiteral("systemextensionsctl");
    QString cp = QStringLiteral("cp");
    std::function<bool(QWidget*)> ask_install_missing = driver::askInstallMissing;
    std::function<bool(QWidget*)> ask_replace_outdated = driver::askReplaceOutdated;
    std::function<void(QWidget*)> tell_not_enabled = driver::tellNotEnabled;
    int short_wait_ms = 30000;
    int long_wait_ms = 60000;
};
