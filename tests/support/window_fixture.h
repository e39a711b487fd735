#pragma once

#include <QByteArray>

#include <memory>

#include "config.h"
#include "installation.h"
#include "mainwindow.h"
#include "scripted_updater.h"

namespace test_support {

// A main window over a scripted back-end and a resource folder of its own.
struct WindowFixture {
    explicit WindowFixture(targetInterfaceType type = kUart, const QByteArray& ini = QByteArray(),
                           FirmwareUpdaterBase::Finish finish = FirmwareUpdaterBase::Finish::InSlot,
                           MainWindowSeams seams = {},
                           const QString& dfu_util_path = QStringLiteral("/nonexistent/dfu-util"));
    ~WindowFixture();

    // Lets the back-end's thread and then the window handle what is queued.
    void settle();

    template <typename T>
    T* widget(const char* name) const { return window->findChild<T*>(QString::fromLatin1(name)); }

    Installation installation;
    ScriptedUpdater* updater = nullptr;  // owned by the window
    std::unique_ptr<MainWindow> window;
};

}  // namespace test_support
