#include "stm32_dfu_util_updater.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

namespace stm32_updater {

namespace {

// dfu-util prints this after a good download; devices often answer the leave
// request that follows with a status error and exit code 74.
constexpr char kDownloadSucceeded[] = "File downloaded successfully";

QString downloadAddressText(unsigned address)
{
    return QStringLiteral("0x%1").arg(address, 8, 16, QLatin1Char('0')).toUpper() + QStringLiteral(":fast:leave");
}

QString otpRangeText(unsigned address, unsigned long size)
{
    return QStringLiteral("0x%1:%2").arg(address, 8, 16, QLatin1Char('0')).arg(size);
}

}  // namespace

Stm32DfuUtilUpdater::Stm32DfuUtilUpdater(QObject* parent, QString device, QString program)
    : QObject(parent), program_(std::move(program)), process_(new QProcess(this)), device_(std::move(device))
{
    connect(process_, &QProcess::finished, this, &Stm32DfuUtilUpdater::onProcessFinished);
    // A program that never starts never finishes either. Queued, so that the
    // failure also ends an update whose start failed inside QProcess::start.
    connect(
        process_, &QProcess::errorOccurred, this,
        [this](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart || !running_)
                return;
            qWarning() << "Stm32DfuUtilUpdater: cannot start" << program_;
            running_ = false;
            emit UpdateFinished(false);
        },
        Qt::QueuedConnection);
}

namespace {

void stop(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished();
}

}  // namespace

Stm32DfuUtilUpdater::~Stm32DfuUtilUpdater()
{
    // The download ends with its owner; no update is reported any more.
    QObject::disconnect(process_, nullptr, this, nullptr);
    stop(*process_);
}

bool Stm32DfuUtilUpdater::Update(std::span<const std::byte>, const ProgressCallback&) { return false; }

std::uint32_t Stm32DfuUtilUpdater::GetMcuId() const { return 1; }

void Stm32DfuUtilUpdater::ExitDfu(unsigned, unsigned) {}

bool Stm32DfuUtilUpdater::ConnectDevice() { return true; }

void Stm32DfuUtilUpdater::DisconnectDevice() {}

bool Stm32DfuUtilUpdater::Update(std::string path, unsigned address)
{
    const QStringList arguments{QStringLiteral("-d"), device_,
                                QStringLiteral("-a"), QStringLiteral("0"),
                                QStringLiteral("-s"), downloadAddressText(address),
                                QStringLiteral("-D"), QString::fromStdString(path)};
    output_.clear();
    process_->start(program_, arguments, QIODevice::ReadWrite);
    quiet_.start();
    running_ = true;
    erasing_ = true;
    emit EraseStarted();
    // With this object as context a pending poll dies with it.
    QTimer::singleShot(kPollIntervalMs, this, &Stm32DfuUtilUpdater::ReadOutput);
    return true;
}

void Stm32DfuUtilUpdater::ReadOutput()
{
    if (!running_) {
        emit ProgressUpdate(100);
        return;
    }
    const QByteArray chunk = process_->readAllStandardOutput();
    output_ += chunk;
    if (!chunk.isEmpty()) {
        quiet_.start();
    } else if (quiet_.hasExpired(stall_timeout_ms_)) {
        StopStalledDownload();
        QTimer::singleShot(kPollIntervalMs, this, &Stm32DfuUtilUpdater::ReadOutput);
        return;
    }
    const QStringList parts = QString::fromUtf8(chunk).split(QLatin1Char('\n'));
    if (!parts.isEmpty()) {
        static const QRegularExpression kProgress(QStringLiteral("Download.*\\]\\s*(\\d+)%"));
        const QRegularExpressionMatch match = kProgress.match(parts.last());
        if (match.hasMatch()) {
            if (erasing_) {
                erasing_ = false;
                emit EraseFinished();
            }
            emit ProgressUpdate(match.captured(1).toInt());
        }
    }
    QTimer::singleShot(kPollIntervalMs, this, &Stm32DfuUtilUpdater::ReadOutput);
}

// A dfu-util stuck on the device would keep the window updating for ever.
void Stm32DfuUtilUpdater::StopStalledDownload()
{
    qWarning() << "Stm32DfuUtilUpdater: dfu-util wrote nothing for" << stall_timeout_ms_ << "ms, stopping it";
    // Reported here, whether or not the process's end can be seen.
    running_ = false;
    process_->terminate();
    if (!process_->waitForFinished(kTerminateGraceMs))
        stop(*process_);
    emit UpdateFinished(false);
}

void Stm32DfuUtilUpdater::onProcessFinished(int exit_code, QProcess::ExitStatus exit_status)
{
    // A stopped stalled download has been reported already.
    if (!running_)
        return;
    running_ = false;
    output_ += process_->readAllStandardOutput();
    const bool ok = exit_status == QProcess::NormalExit &&
                    (exit_code == 0 || output_.contains(kDownloadSucceeded));
    if (exit_status != QProcess::NormalExit)
        qWarning("Stm32DfuUtilUpdater: dfu-util crashed");
    else if (!ok)
        qWarning("Stm32DfuUtilUpdater: download failed, exit code %d", exit_code);
    emit UpdateFinished(ok);
}

std::vector<std::byte> Stm32DfuUtilUpdater::GetOtp(unsigned address, unsigned long size)
{
    // A folder of our own, made anew and removed with the file: one that
    // someone else put in the shared temporary folder is never read.
    QTemporaryDir folder(QStandardPaths::writableLocation(QStandardPaths::TempLocation) +
                         QStringLiteral("/quorvel-otp-XXXXXX"));
    if (!folder.isValid()) {
        qWarning() << "Stm32DfuUtilUpdater: no folder for the OTP read:" << folder.errorString();
        return {};
    }
    const QString path = folder.filePath(QStringLiteral("quorvel_otp.bin"));
    QProcess process;
    process.start(program_,
                  {QStringLiteral("-d"), device_, QStringLiteral("-a"), QStringLiteral("2"),
                   QStringLiteral("-s"), otpRangeText(address, size), QStringLiteral("-U"), path},
                  QIODevice::ReadWrite);
    process.waitForFinished(otp_timeout_ms_);
    stop(process);

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    const auto* begin = reinterpret_cast<const std::byte*>(bytes.constData());
    return std::vector<std::byte>(begin, begin + bytes.size());
}

}  // namespace stm32_updater
