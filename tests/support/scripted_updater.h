#pragma once

#include <QAtomicInt>
#include <QMutex>
#include <QStringList>

#include <atomic>
#include <functional>

#include "firmware_updater_base.h"

namespace test_support {

// A back-end without a device: it records what the window asks of it and
// reports whatever the test tells it to, from its own thread, as a real
// back-end would.
class ScriptedUpdater : public FirmwareUpdaterBase {
    Q_OBJECT

public:
    explicit ScriptedUpdater(Release release = Release::OnRefusalAndDisconnect,
                             Finish finish = Finish::InSlot);

    bool connect(const QString& port) override;
    void disconnect() override;
    bool upload(const QString& path, std::function<void(int)> progress) override;
    void reset() override;
    bool verifyDeviceId(const QList<uchar>& ids) override;

    void onStartUpdate() override;
    void onConnectToDevice(const QString& port_name, QList<uint8_t> device_ids, const bool& verify) override;
    void onDisconnectDevice() override;

    // Emits the signal from the back-end's own thread.
    void report(std::function<void(ScriptedUpdater*)> emitter);
    void reportStatus(ConnectionStatus status);
    // Returns once the back-end's thread has handled everything queued to it.
    void waitUntilIdle();

    QStringList calls() const;
    void setFirmwarePath(const QString& path) { firmware_path_ = path; }

    std::atomic<bool> connect_result{true};
    std::atomic<bool> verify_result{true};
    std::atomic<bool> upload_result{true};
    // How long upload() takes; steps of progress are reported on the way.
    std::atomic<int> upload_ms{0};
    std::atomic<bool> upload_done{false};
    // When false, a start of an update is only recorded.
    std::atomic<bool> run_update{true};

private:
    void record(const QString& call);

    Release release_;
    Finish finish_;
    mutable QMutex mutex_;
    QStringList calls_;
};

}  // namespace test_support
