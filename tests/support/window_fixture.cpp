/*
 * Builds a main window for a test, drives it and reads its state back as text. One constructor
 * wires the window to a scripted back-end, the other lets startProgram choose the back-end from
 * the configuration and takes over what it returns. Tests then click the button, let queued work
 * run with settle, and compare the strings that display makes from the button and the bar.
 */
#include "window_fixture.h"

#include <QCoreApplication>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>

#include "startup.h"

namespace test_support {

void PortListing::plug(const QString& port_name, std::uint16_t vendor_id, std::uint16_t product_id)
{
    ports_->append(SerialPortEntry{port_name, true, vendor_id, true, product_id});
}

void PortListing::unplug(const QString& port_name)
{
    ports_->removeIf([&](const SerialPortEntry& port) { return port.port_name == port_name; });
}

std::function<QList<SerialPortEntry>()> PortListing::seam() const
{
    // The lambda shares ownership of the list, so later plug and unplug calls show up in the next
    // poll, even if this PortListing has gone by then.
    return [ports = ports_] { return *ports; };
}

WindowFixture::WindowFixture(targetInterfaceType type, const QByteArray& ini, FirmwareUpdaterBase::Finish finish,
                             MainWindowSeams seams, const QString& dfu_util_path)
    : type(type)
{
    installation.writeConfig(ini);
    auto scripted = std::make_unique<ScriptedUpdater>(
        type == kUsb ? FirmwareUpdaterBase::Release::Never : FirmwareUpdaterBase::Release::OnRefusalAndDisconnect,
        finish);
    // The raw pointer is kept because the window takes over ownership below; it is valid only as
    // long as the window lives.
    updater = scripted.get();
    backend = updater;
    auto settings = installation.settings();
    updater->setFirmwarePath(config::firmwarePath(installation.dir(), *settings));
    window = std::make_unique<MainWindow>(installation.dir(), *settings, dfu_util_path, type, std::move(scripted),
                                          std::move(seams));
}

WindowFixture::WindowFixture(const Application& application)
{
    // An absent ini writes no file, while an empty one still calls writeConfig. In this
    // constructor updater stays null.
    if (application.ini)
        installation.writeConfig(*application.ini);
    MainWindowSeams seams;
    seams.detection.list_ports = application.ports.seam();
    seams.detection.retry_delay = std::chrono::milliseconds(application.poll_ms);
    seams.detection.offered_delay = std::chrono::milliseconds(application.offered_ms);

    StartedProgram program = startProgram(installation.path(), application.dfu_util_path, std::move(seams));
    type = program.type;
    backend = program.updater;
    window = std::move(program.window);
}

WindowFixture::~WindowFixture() = default;

void WindowFixture::settle()
{
    // The empty call queues behind the back-end's pending events and blocks until it has run. The
    // back-end must live in another thread, or this would deadlock. What it posted to the window
    // is handled next.
    QMetaObject::invokeMethod(backend, [] {}, Qt::BlockingQueuedConnection);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

QString WindowFixture::display() const
{
    const auto* button = widget<QPushButton>("updateButton");
    const auto* bar = widget<QProgressBar>("progressBar");
    const QString style = button->styleSheet() == kButtonEnabledStyle    ? QStringLiteral("black")
                          : button->styleSheet() == kButtonDisabledStyle ? QStringLiteral("grey")
                                                                         : QStringLiteral("unstyled");
    const QString format = bar->format() == kConnectionErrorText ? QStringLiteral("<error>") : bar->format();
    return QStringLiteral("%1 %2 %3 %4 \"%5\"")
        .arg(button->text(), button->isEnabled() ? QStringLiteral("on") : QStringLiteral("off"), style)
        .arg(bar->value())
        .arg(format);
}

void WindowFixture::clickUpdate()
{
    QTest::mouseClick(widget<QPushButton>("updateButton"), Qt::LeftButton);
}

}  // namespace test_support

namespace test_support {

QStringList WindowFixture::clickUpdateAndWatch(const QString& end, int timeout_ms)
{
    QStringList seen;
    const auto sample = [&] {
        if (seen.isEmpty() || seen.last() != display())
            seen << display();
    };
    QTimer sampler;
    sampler.callOnTimeout(sample);
    sampler.start(5);
    // The timer samples every 5 ms; this connection also catches bar values that are replaced
    // sooner.
    const QMetaObject::Connection moved =
        QObject::connect(widget<QProgressBar>("progressBar"), &QProgressBar::valueChanged, sample);
    clickUpdate();
    // The caller compares the last state with `end`.
    (void)QTest::qWaitFor([&] { return display() == end; }, timeout_ms);
    QObject::disconnect(moved);
    // Takes in a last change that neither the timer nor the bar signalled, and after a timeout the
    // state reached.
    sample();
    return seen;
}

}  // namespace test_support
