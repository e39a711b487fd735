#pragma once

#include <QByteArray>
#include <QDir>
#include <QFont>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdint>
#include <memory>

#include "config.h"
#include "device_detection.h"
#include "driver_management.h"
#include "firmware_updater_base.h"

struct Ui_MainWindow;

// Where the window meets the world outside the program; the defaults are the
// real thing.
struct MainWindowSeams {
    DetectionSeams detection;
    DriverSeams driver;
};

extern const QString kButtonDisabledStyle;
extern const QString kButtonEnabledStyle;
extern const QString kConnectionErrorText;

// The one window and its controller: owns the form, the back-end and the
// worker thread the back-end runs in, and shows what the back-end reports.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow(QDir resources_dir, const QSettings& settings, QString dfu_util_path, targetInterfaceType type,
               std::unique_ptr<FirmwareUpdaterBase> updater, MainWindowSeams seams = {});
    ~MainWindow() override;

    // The vendor:product pairs of the DFU devices that dfu-util lists.
    QStringList GetUsbDfuDevices();
    // Product name to the contents of "<name>.bin" in the resource folder.
    QMap<QString, QByteArray> readBinaries() const;

    // Bridge-driver operations, static as they use no state of the window.
    static int CheckDriverVersion(const DriverSeams& seams = {});
    static bool UninstallDriver(const DriverSeams& seams = {});
    static bool InstallDriver(const DriverSeams& seams = {});
    static bool CheckDriverEnabled(const DriverSeams& seams = {});

signals:
    void UpdateDevice();
    void ProgressStart();
    void ConnectToDevice(const QString& port_name, QList<uint8_t> device_ids, const bool& verify);
    void DisconnectFromDevice();

private slots:
    void onUpdateButtonClicked();
    void onWorkerThreadStarted();
    void onWorkerThreadFinished(bool status);
    void onCheckForUnit();
    void onConnectionStatus(ConnectionStatus status);
    void onEraseStarted();
    void onEraseFinished();

private:
    void SetupDfuUpdater();
    void ImportFonts();
    void SetupWindowStyle(const QSettings& settings);
    void SetupInstructionsLabel(const QSettings& settings);
    void SetupUpdateButton();
    void SetupProgressBar();
    // False when a driver step ends the start-up; the quit is armed then.
    bool RunDriverSteps();

    std::unique_ptr<Ui_MainWindow> ui_;
    std::unique_ptr<FirmwareUpdaterBase> updater_;
    std::unique_ptr<QThread> worker_thread_;
    QDir resources_dir_;
    targetInterfaceType interface_type_;
    QString dfu_util_path_;
    QMap<QString, UsbId> products_;
    QList<uint8_t> device_ids_;
    QString port_name_;
    bool connected_ = false;
    QFont font_regular_10_;
    QFont font_regular_12_;
    QFont font_regular_16_;
    QFont font_regular_20_;
    QFont font_bold_10_;
    QFont font_bold_12_;
    QFont font_bold_16_;
    QFont font_bold_20_;
    MainWindowSeams seams_;
};
