// Saves a picture of the window on an installation's resource folder, in one
// of the states a user passes through, with a scripted back-end in place of a
// device: window_screenshot <resource folder> waiting|updating|done <out.png>
#include <QApplication>
#include <QDir>
#include <QSettings>

#include <cstdio>

#include "config.h"
#include "mainwindow.h"
#include "scripted_updater.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("fusion"));
    const QStringList args = QApplication::arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: window_screenshot <resource folder> waiting|updating|done <out.png>\n");
        return 2;
    }
    const QDir resources(args[1]);
    const QString state = args[2];
    QSettings settings(resources.filePath(QStringLiteral("config.ini")), QSettings::IniFormat);
    const targetInterfaceType type = config::interfaceType(settings);
    auto scripted = std::make_unique<test_support::ScriptedUpdater>();
    test_support::ScriptedUpdater* updater = scripted.get();
    MainWindow window(resources, settings, QStringLiteral("/nonexistent"), type, std::move(scripted));
    window.show();

    const auto settle = [&] {
        updater->waitUntilIdle();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    };
    if (state != QLatin1String("waiting")) {
        updater->reportStatus(Connected);
        updater->report([](test_support::ScriptedUpdater* u) {
            emit u->UpdateStarted();
            emit u->ProgressUpdate(45);
        });
        if (state == QLatin1String("done"))
            updater->report([](test_support::ScriptedUpdater* u) { emit u->UpdateFinished(true); });
    }
    settle();
    return window.grab().save(args[3]) ? 0 : 1;
}
