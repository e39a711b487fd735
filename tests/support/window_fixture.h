#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

#include "config.h"
#include "installation.h"
#include "mainwindow.h"
#include "scripted_updater.h"

namespace test_support {

// The serial ports that the system lists, as a test plugs devices in and
// pulls them out; seam() is what device detection polls.
class PortListing {
public:
    void plug(const QString& port_name, std::uint16_t vendor_id, std::uint16_t product_id);
    void unplug(const QString& port_name);
    std::function<QList<SerialPortEntry>()> seam() const;

private:
    std::shared_ptr<QList<SerialPortEntry>> ports_ = std::make_shared<QList<SerialPortEntry>>();
};

// A main window and a resource folder of its own, over a scripted back-end or,
// built as main builds it, over the back-end that config.ini configures.
struct WindowFixture {
    explicit WindowFixture(targetInterfaceType type = kUart, const QByteArray& ini = QByteArray(),
                           FirmwareUpdaterBase::Finish finish = FirmwareUpdaterBase::Finish::InSlot,
                           MainWindowSeams seams = {},
                           const QString& dfu_util_path = QStringLiteral("/nonexistent/dfu-util"));

    // The whole program: `ini` as config.ini (none at all when absent), the
    // way and back-end it chooses, the window over it. Serial ports come from
    // `ports`; detection polls every `poll_ms` and, after an offer, waits
    // `offered_ms`, which must leave the back-end time to answer: an offer
    // made again while the first is being answered reconnects the device and
    // enables the button once more. A chip still synchronised from an earlier
    // connect takes over a second to answer.
    struct Application {
        explicit Application(std::optional<QByteArray> ini = std::nullopt) : ini(std::move(ini)) {}
        std::optional<QByteArray> ini;
        PortListing ports;
        QString dfu_util_path = QStringLiteral("/nonexistent/dfu-util");
        int poll_ms = 50;
        int offered_ms = 2500;
    };
    explicit WindowFixture(const Application& application);
    ~WindowFixture();

    // Lets the back-end's thread and then the window handle what is queued.
    void settle();

    template <typename T>
    T* widget(const char* name) const { return window->findChild<T*>(QString::fromLatin1(name)); }

    // What the user sees of the status: the button's text, "on" or "off",
    // "black" or "grey" text, then the bar's value and its format in quotes
    // ("<error>" for the fixed error text), e.g. UPDATE on black 0 "".
    QString display() const;
    void clickUpdate();
    // Clicks UPDATE and waits, at most `timeout_ms`, until the window shows
    // `end`; returns the states shown on the way, `end` included if reached.
    QStringList clickUpdateAndWatch(const QString& end, int timeout_ms);

    Installation installation;
    targetInterfaceType type = kUart;
    FirmwareUpdaterBase* backend = nullptr;  // owned by the window
    ScriptedUpdater* updater = nullptr;      // the scripted back-end, if that is it
    std::unique_ptr<MainWindow> window;
};

}  // namespace test_support
