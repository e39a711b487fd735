#include "window_fixture.h"

#include <QCoreApplication>

namespace test_support {

WindowFixture::WindowFixture(targetInterfaceType type, const QByteArray& ini, FirmwareUpdaterBase::Finish finish)
{
    installation.writeConfig(ini);
    auto scripted = std::make_unique<ScriptedUpdater>(
        type == kUsb ? FirmwareUpdaterBase::Release::Never : FirmwareUpdaterBase::Release::OnRefusalAndDisconnect,
        finish);
    updater = scripted.get();
    auto settings = installation.settings();
    updater->setFirmwarePath(config::firmwarePath(installation.dir(), *settings));
    window = std::make_unique<MainWindow>(installation.dir(), *settings, QStringLiteral("/nonexistent/dfu-util"),
                                          type, std::move(scripted));
}

WindowFixture::~WindowFixture() = default;

void WindowFixture::settle()
{
    updater->waitUntilIdle();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

}  // namespace test_support
