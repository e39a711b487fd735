/*
 * Builds a temporary folder of shell scripts that play the system programs and the driver, and
 * reads back how they were called. Most setters store a setting and have all scripts written anew;
 * seams() hands the paths and dialog answers to the code under test. The scripts append to one
 * log, which calls() takes apart again.
 */
#include "driver_stage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace test_support {

namespace {

// Single quotes keep the shell from splitting or expanding the path, which must itself hold no
// single quote.
QByteArray quoted(const QString& path)
{
    return '\'' + path.toUtf8() + '\'';
}

}  // namespace

DriverStage::DriverStage()
{
    writeAll();
    setListing(QByteArray());
}

QByteArray DriverStage::recorder() const
{
    // Writes one line per call: the path the script was started by, then each argument after a
    // tab. A call of cp with a and b gives three fields. Arguments holding a tab or line break
    // would not come back whole.
    return "{ printf '%s' \"$0\"; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> " +
           quoted(root(QStringLiteral("calls.log"))) + '\n';
}

QByteArray DriverStage::driverScript(const QByteArray& version) const
{
    QByteArray script = "#!/bin/sh\n# CP210xVCPDriver version " + version + '\n' + recorder();
    // exec puts sleep in the shell's own process, so killing the script ends the sleep too and
    // leaves no child behind.
    if (!hang_argument_.isEmpty())
        script += "[ \"$1\" = " + quoted(hang_argument_) + " ] && exec sleep 10\n";
    return script + "exit " + QByteArray::number(exit_code_) + '\n';
}

void DriverStage::writeScript(const QString& path, const QByteArray& body) const
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    file.write(body);
    file.close();
    // Without execute permission the script could not be started by its path.
    file.setPermissions(file.permissions() | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther);
}

void DriverStage::writeAll()
{
    const QByteArray head = "#!/bin/sh\n" + recorder();
    const QByteArray tail = "exit " + QByteArray::number(exit_code_) + '\n';
    // The removal itself runs with administrator rights through osascript.
    writeScript(root(QStringLiteral("bin/osascript")), head + "rm -rf " + quoted(installedApp()) + '\n' + tail);
    // The listing is written in full before the sleep, so a caller gets the output but sees no end
    // of the program.
    writeScript(root(QStringLiteral("bin/systemextensionsctl")),
                head + "cat " + quoted(root(QStringLiteral("listing.txt"))) + '\n' +
                    (listing_hangs_ ? QByteArray("exec sleep 10\n") : tail));
    // A copy that fails ends with the real cp's status; the chosen exit code applies only after a
    // copy that worked.
    writeScript(root(QStringLiteral("bin/cp")), head + "/bin/cp \"$@\" || exit\n" + tail);

    // The carried copy is version 2; an installed one that differs is version 1.
    writeScript(carriedExecutable(), driverScript("2"));
    // Each rewrite brings the installed driver back to the chosen state, undoing what a run
    // installed or removed. Change settings before the run whose result is to be checked.
    QDir(installedApp()).removeRecursively();
    QDir().mkpath(root(QStringLiteral("Applications")));
    switch (installed_) {
    case Installed::None:
        break;
    case Installed::Same:
        writeScript(installedExecutable(), driverScript("2"));
        break;
    case Installed::Different:
        writeScript(installedExecutable(), driverScript("1"));
        break;
    case Installed::AppWithoutExecutable:
        QDir().mkpath(QFileInfo(installedExecutable()).path());
        break;
    case Installed::ExecutableUnreadable:
        // A folder where the executable belongs: opening it fails, even for root.
        QDir().mkpath(installedExecutable());
        break;
    }
}

void DriverStage::install(Installed state)
{
    installed_ = state;
    writeAll();
}

void DriverStage::setListing(const QByteArray& text)
{
    // The script reads this file when it runs, so a new listing needs no rewrite of the scripts.
    QFile file(root(QStringLiteral("listing.txt")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(text);
}

void DriverStage::makeDriverHang(const QString& argument)
{
    hang_argument_ = argument;
    writeAll();
}

void DriverStage::makeListingHang()
{
    listing_hangs_ = true;
    writeAll();
}

void DriverStage::setExitCode(int code)
{
    exit_code_ = code;
    writeAll();
}

void DriverStage::removeProgram(const QString& name)
{
    // The script stays in place; only the path from program() changes. Seams fetched earlier keep
    // the old path.
    removed_.append(name);
}

QString DriverStage::program(const QString& name) const
{
    if (removed_.contains(name))
        return root(QStringLiteral("nowhere/") + name);
    return root(QStringLiteral("bin/") + name);
}

DriverSeams DriverStage::seams()
{
    // The dialog functions hold a pointer to this stage, so it must outlive the seams. They read
    // answer_yes when called, so a test may still change it afterwards.
    DriverSeams seams;
    seams.run = true;
    seams.installed_app = installedApp();
    seams.carried_app = carriedApp();
    seams.osascript = program(QStringLiteral("osascript"));
    seams.systemextensionsctl = program(QStringLiteral("systemextensionsctl"));
    seams.cp = program(QStringLiteral("cp"));
    const auto show = [this](const char* name, QWidget* parent) {
        dialogs.append(QString::fromLatin1(name));
        dialog_parent = parent;
    };
    seams.ask_install_missing = [this, show](QWidget* parent) {
        show("missing", parent);
        return answer_yes;
    };
    seams.ask_replace_outdated = [this, show](QWidget* parent) {
        show("outdated", parent);
        return answer_yes;
    };
    seams.tell_not_enabled = [show](QWidget* parent) { show("not enabled", parent); };
    seams.short_wait_ms = 5000;
    seams.long_wait_ms = 5000;
    return seams;
}

QList<QStringList> DriverStage::calls() const
{
    QList<QStringList> calls;
    QFile file(root(QStringLiteral("calls.log")));
    // No log means that no script has run yet.
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            calls.append(QString::fromUtf8(line).split(QLatin1Char('\t')));
    }
    return calls;
}

}  // namespace test_support
