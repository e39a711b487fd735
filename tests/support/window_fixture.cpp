#include "window_fixture.h"

#include <QCoreApplication>

namespace test_support {

WindowFixture::WindowFixture(targetInterfaceType type, const QByteArray& ini, FirmwareUpdaterBase::Finish finish,
                             MainWindowSeams seams, const QString& dfu_util_path)
{
    installation.writeConfig(ini);
    auto scripted = std::make_unique<ScriptedUpdater>(
        type == kUsb ? FirmwareUpdaterBase::Release::Never : FirmwareUpdaterBase::Release::OnRefusalAndDisconnect,
        finish);
    updater = scripted.get();
    auto settings = installation.settings();
    updater->setFirmwarePath(config::firmwarePath(installation.dir(), *settings));
    window = std::make_unique<MainWindow>(installation.dir(), *settings, dfu_util_path, type, std::move(scripted),
                                          std::move(seams));
}

WindowFixture::~WindowFixture() = default;

void WindowFixture::settle()
{
    updater->waitUntilIdle();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

}  // namespace test_support
