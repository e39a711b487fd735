/*
 * Assembles the program from its folder: reads config.ini, chooses and builds the back-end, and
 * hands it to the window it then shows. The returned structure keeps settings, window and paths
 * together for the caller, who must hold it while the event loop runs.
 */
#include "startup.h"

#include <QApplication>

#include "firmware_updater_base.h"

QString bundledResourcesPath()
{
    // Relative to the executable's folder, as in a macOS bundle.
    return QApplication::applicationDirPath() + QStringLiteral("/../Resources");
}

QString bundledDfuUtilPath()
{
    return QApplication::applicationDirPath() + QStringLiteral("/../MacOS/dfu-util");
}

StartedProgram startProgram(const QString& resources_path, const QString& dfu_util_path, MainWindowSeams seams)
{
    // Before any window exists, so that every widget gets it.
    QApplication::setStyle(QStringLiteral("fusion"));

    StartedProgram program;
    program.dfu_util_path = dfu_util_path;
    program.resources_dir = QDir(resources_path);
    program.settings = std::make_unique<QSettings>(
        program.resources_dir.filePath(QStringLiteral("config.ini")), QSettings::IniFormat);
    program.type = config::interfaceType(*program.settings);
    auto updater =
        config::createUpdater(program.type, *program.settings, program.resources_dir, program.dfu_util_path);
    // Taken before the move below empties the local pointer. The window owns the back-end, so this
    // one must not be deleted or used after the window is gone.
    program.updater = updater.get();
    program.window = std::make_unique<MainWindow>(program.resources_dir, *program.settings, program.dfu_util_path,
                                                  program.type, std::move(updater), std::move(seams));
    program.window->show();
    return program;
}
