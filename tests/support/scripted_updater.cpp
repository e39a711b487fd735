/*
 * Plays a back-end whose results are set by the test and whose calls are logged as text such as
 * "verify:7,8". The connect and disconnect slots, and the start slot unless run_update is false,
 * hand over to the base class with the release and finish modes given at construction. Reports are
 * queued to the object's own thread.
 */
#include "scripted_updater.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

namespace test_support {

ScriptedUpdater::ScriptedUpdater(Release release, Finish finish)
    : FirmwareUpdaterBase(nullptr), release_(release), finish_(finish)
{
}

bool ScriptedUpdater::connect(const QString& port)
{
    record(QStringLiteral("connect:") + port);
    return connect_result;
}

void ScriptedUpdater::disconnect()
{
    record(QStringLiteral("disconnect"));
}

bool ScriptedUpdater::upload(const QString& path, std::function<void(int)> progress)
{
    record(QStringLiteral("upload:") + path);
    const int steps = 10;
    for (int i = 1; i <= steps; ++i) {
        // Integer division drops the remainder: an upload_ms of 95 sleeps ten times 9 ms, and
        // anything below 10 does not sleep.
        QThread::msleep(unsigned(upload_ms / steps));
        if (progress)
            progress(i * 100 / steps);
    }
    // Set even when upload_result is false: it marks the end of the upload, not its success.
    upload_done = true;
    return upload_result;
}

void ScriptedUpdater::reset()
{
    record(QStringLiteral("reset"));
}

bool ScriptedUpdater::verifyDeviceId(const QList<uchar>& ids)
{
    QStringList text;
    for (uchar id : ids)
        text << QString::number(id);
    record(QStringLiteral("verify:") + text.join(QLatin1Char(',')));
    return verify_result;
}

void ScriptedUpdater::onStartUpdate()
{
    if (!run_update) {
        record(QStringLiteral("start"));
        return;
    }
    startUpdate(finish_);
}

void ScriptedUpdater::onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids, const bool& verify)
{
    connectToDevice(port_name, device_ids, verify, release_);
}

void ScriptedUpdater::onDisconnectDevice()
{
    disconnectDevice(release_);
}

void ScriptedUpdater::report(std::function<void(ScriptedUpdater*)> emitter)
{
    QMetaObject::invokeMethod(this, [this, emitter] { emitter(this); }, Qt::QueuedConnection);
}

void ScriptedUpdater::reportStatus(ConnectionStatus status)
{
    report([status](ScriptedUpdater* u) { emit u->UpdateConnectionStatus(status); });
}

void ScriptedUpdater::waitUntilIdle()
{
    // The empty call queues behind earlier ones and blocks until it has run; calling this from the
    // back-end's own thread would deadlock.
    QMetaObject::invokeMethod(this, [] {}, Qt::BlockingQueuedConnection);
}

QStringList ScriptedUpdater::calls() const
{
    QMutexLocker lock(&mutex_);
    return calls_;
}

void ScriptedUpdater::record(const QString& call)
{
    // The log is written on the back-end's thread while a test may copy it through calls() from
    // another.
    QMutexLocker lock(&mutex_);
    calls_ << call;
}

}  // namespace test_support
