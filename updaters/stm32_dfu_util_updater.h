#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "stm32_updater/fw_updater_interface.h"

namespace stm32_updater {

// Drives dfu-util as a child process: one run reads the OTP area into a
// temporary file, another writes the image while its progress output is
// polled once a second. Lives in the back-end's thread.
class Stm32DfuUtilUpdater : public QObject, public IStm32Updater {
    Q_OBJECT

public:
    Stm32DfuUtilUpdater(QObject* parent, QString device, QString program);
    ~Stm32DfuUtilUpdater() override;

    bool Update(std::span<const std::byte> data, const ProgressCallback& progress) override;
    using IStm32Updater::Update;
    std::uint32_t GetMcuId() const override;
    void ExitDfu(unsigned go_address, unsigned boot_mode_address) override;
    // Blocks until dfu-util ends, at most the OTP read bound. Empty on failure.
    std::vector<std::byte> GetOtp(unsigned address, unsigned long size) override;
    bool ConnectDevice() override;
    void DisconnectDevice() override;

    // Starts the download and returns at once; the signals tell the rest.
    bool Update(std::string path, unsigned address);

    // Test seams: how long GetOtp waits for dfu-util, and how long a
    // download may write nothing before it is stopped.
    void SetOtpReadTimeout(int milliseconds) { otp_timeout_ms_ = milliseconds; }
    void SetDownloadStallTimeout(int milliseconds) { stall_timeout_ms_ = milliseconds; }

signals:
    void EraseStarted();
    void EraseFinished();
    void ProgressUpdate(int percent);
    void UpdateFinished(bool status);

private slots:
    void ReadOutput();
    void onProcessFinished(int exit_code, QProcess::ExitStatus exit_status);

private:
    static constexpr int kOtpReadTimeoutMs = 30000;
    static constexpr int kDownloadStallTimeoutMs = 30000;
    static constexpr int kTerminateGraceMs = 2000;
    static constexpr int kPollIntervalMs = 1000;

    void StopStalledDownload();

    QString program_;
    QProcess* process_;
    QString device_;
    bool running_ = false;
    bool erasing_ = false;
    // Everything the running download wrote to standard output.
    QByteArray output_;
    // Since the running download last wrote something.
    QElapsedTimer quiet_;
    int otp_timeout_ms_ = kOtpReadTimeoutMs;
    int stall_timeout_ms_ = kDownloadStallTimeoutMs;
};

}  // namespace stm32_updater
