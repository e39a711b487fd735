/*
 * Drives a firmware back-end in its own thread and turns its signals into a log of strings that
 * the wait functions search. Requests are posted to the back-end's event loop and return before
 * the work is done. Signals reach the log only while the test's thread processes events, which the
 * wait functions do, so the log needs no lock.
 */
#include "backend_harness.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>

namespace test_support {

BackendHarness::BackendHarness(std::unique_ptr<FirmwareUpdaterBase> backend) : backend_(std::move(backend))
{
    FirmwareUpdaterBase* b = backend_.get();
    // With this as the context object, each lambda runs in the harness's thread. The connection
    // type is settled when a signal is emitted, so connecting before the move is enough.
    connect(b, &FirmwareUpdaterBase::UpdateConnectionStatus, this,
            [this](ConnectionStatus s) { events_ << QStringLiteral("status:%1").arg(int(s)); });
    connect(b, &FirmwareUpdaterBase::UpdateStarted, this, [this] { events_ << QStringLiteral("started"); });
    connect(b, &FirmwareUpdaterBase::ProgressUpdate, this,
            [this](int p) { events_ << QStringLiteral("progress:%1").arg(p); });
    connect(b, &FirmwareUpdaterBase::UpdateFinished, this,
            [this](bool ok) { events_ << QStringLiteral("finished:%1").arg(ok ? 1 : 0); });
    connect(b, &FirmwareUpdaterBase::EraseStarted, this, [this] { events_ << QStringLiteral("eraseStarted"); });
    connect(b, &FirmwareUpdaterBase::EraseFinished, this, [this] { events_ << QStringLiteral("eraseFinished"); });
    b->moveToThread(&thread_);
    thread_.start();
}

BackendHarness::~BackendHarness()
{
    // The loop ends once the running slot has returned. The thread must have stopped before the
    // members go, as a running QThread must not be destroyed and the back-end is deleted from this
    // thread.
    thread_.quit();
    thread_.wait();
}

void BackendHarness::connectToDevice(const QString& port, QList<uint8_t> ids, bool verify)
{
    // Everything is captured by value, because the call runs later, when the caller's arguments
    // may be gone.
    QMetaObject::invokeMethod(backend_.get(), [b = backend_.get(), port, ids, verify] {
        b->onConnectToDevice(port, ids, verify);
    }, Qt::QueuedConnection);
}

void BackendHarness::disconnectDevice()
{
    QMetaObject::invokeMethod(backend_.get(), &FirmwareUpdaterBase::onDisconnectDevice, Qt::QueuedConnection);
}

void BackendHarness::startUpdate()
{
    QMetaObject::invokeMethod(backend_.get(), &FirmwareUpdaterBase::onStartUpdate, Qt::QueuedConnection);
}

bool BackendHarness::waitForEvent(const QString& prefix, QString* event, int timeout_ms)
{
    qsizetype& consumed = prefix == QLatin1String("status:") ? consumed_status_ : consumed_finished_;
    QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        qsizetype seen = 0;
        for (const QString& e : events_) {
            if (!e.startsWith(prefix))
                continue;
            // Each kind has a count of entries already handed out. With a count of 1 the first
            // match is passed over and the second returned.
            if (seen++ == consumed) {
                ++consumed;
                *event = e;
                return true;
            }
        }
        // The deadline is checked after the search, so even a time-out of 0 looks through the log
        // once.
        if (deadline.hasExpired())
            return false;
        // This delivers the queued signals. It returns early when nothing is pending, so the sleep
        // keeps the loop from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

bool BackendHarness::waitForStatus(ConnectionStatus* status, int timeout_ms)
{
    QString e;
    if (!waitForEvent(QStringLiteral("status:"), &e, timeout_ms))
        return false;
    *status = ConnectionStatus(e.mid(7).toInt());
    return true;
}

bool BackendHarness::waitForFinished(bool* ok, int timeout_ms)
{
    QString e;
    if (!waitForEvent(QStringLiteral("finished:"), &e, timeout_ms))
        return false;
    *ok = e.endsWith(QLatin1Char('1'));
    return true;
}

QList<int> BackendHarness::progress() const
{
    QList<int> values;
    for (const QString& e : events_)
        if (e.startsWith(QLatin1String("progress:")))
            values << e.mid(9).toInt();
    return values;
}

}  // namespace test_support
