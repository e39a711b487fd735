#include <QApplication>
#include <QDir>
#include <QSettings>

#include "config.h"
#include "firmware_updater_base.h"
#include "mainwindow.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QString app_dir = QApplication::applicationDirPath();
    const QString resources_path = app_dir + QStringLiteral("/../Resources");
    const QString dfu_util_path = app_dir + QStringLiteral("/../MacOS/dfu-util");
    QApplication::setStyle(QStringLiteral("fusion"));

    QDir resources_dir(resources_path);
    QSettings settings(resources_dir.filePath(QStringLiteral("config.ini")), QSettings::IniFormat);
    const targetInterfaceType type = config::interfaceType(settings);
    auto updater = config::createUpdater(type, settings, resources_dir, dfu_util_path);

    MainWindow window(resources_dir, settings, dfu_util_path, type, std::move(updater));
    window.show();
    return app.exec();
}
