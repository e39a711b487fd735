#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdint>
#include <memory>

#include "firmware_updater_base.h"

namespace test_support {

// A back-end living in a worker thread as the window holds it. Requests go
// to its slots queued; its signals come back queued into the test's thread
// and are logged as "status:<n>", "started", "progress:<n>", "finished:<0|1>",
// "eraseStarted", "eraseFinished".
class BackendHarness : public QObject {
    Q_OBJECT

public:
    explicit BackendHarness(std::unique_ptr<FirmwareUpdaterBase> backend);
    ~BackendHarness() override;

    FirmwareUpdaterBase* backend() const { return backend_.get(); }
    QThread* thread() { return &thread_; }

    void connectToDevice(const QString& port, QList<uint8_t> ids, bool verify = true);
    void disconnectDevice();
    void startUpdate();

    // Waits (bounded) for the next report of each kind; false on time-out.
    bool waitForStatus(ConnectionStatus* status, int timeout_ms = 10000);
    bool waitForFinished(bool* ok, int timeout_ms = 30000);

    QStringList events() const { return events_; }
    QList<int> progress() const;
    void clearEvents() { events_.clear(); }

private:
    bool waitForEvent(const QString& prefix, QString* event, int timeout_ms);

    std::unique_ptr<FirmwareUpdaterBase> backend_;
    QThread thread_;
    QStringList events_;
    qsizetype consumed_status_ = 0;
    qsizetype consumed_finished_ = 0;
};

}  // namespace test_support
