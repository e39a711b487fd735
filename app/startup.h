#pragma once

#include <QDir>
#include <QSettings>
#include <QString>

#include <memory>

#include "config.h"
#include "mainwindow.h"

// The resource folder and dfu-util beside the program's executable. Inside an
// application bundle the executable lies in Contents/MacOS, so these are the
// bundle's Resources folder and the dfu-util next to the executable.
QString bundledResourcesPath();
QString bundledDfuUtilPath();

// What start-up builds; the members go in the reverse of their order, the
// window (and with it the back-end) first.
struct StartedProgram {
    QString dfu_util_path;
    QDir resources_dir;
    std::unique_ptr<QSettings> settings;
    targetInterfaceType type = kUart;
    FirmwareUpdaterBase* updater = nullptr;  // owned by the window
    std::unique_ptr<MainWindow> window;
};

// The program's start, after the application object exists: the style,
// config.ini from the resource folder, the configured back-end and the shown
// window over it. Tests and support programs start the same way on a folder
// and with seams of their own.
StartedProgram startProgram(const QString& resources_path = bundledResourcesPath(),
                            const QString& dfu_util_path = bundledDfuUtilPath(), MainWindowSeams seams = {});
