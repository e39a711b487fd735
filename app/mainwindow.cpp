/*
 * Drives the window: sets up the form from the settings, passes the user's and the detection's
 * requests to the back-end, and shows what comes back. The back-end lives in a worker thread and
 * is reached through signals, so a long update does not block the display. A Connected status
 * enables the button, a click sends UpdateDevice, and the started, progress and finished signals
 * then change button and bar. The same status slot keeps connected_, which the serial detection
 * reads.
 */
#include "mainwindow.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QSysInfo>
#include <QTimer>

#include "ui_mainwindow.h"

const QString kButtonDisabledStyle = QStringLiteral(
    "background-color: rgba(249, 249, 249,1); color: rgba(204, 204, 204, 1); border: none; border-radius: 3px;");
const QString kButtonEnabledStyle = QStringLiteral(
    "background-color: rgba(249, 249, 249,1); color: rgba(0, 0, 0, 1); border: none; border-radius: 3px;");
const QString kConnectionErrorText =
    QStringLiteral("Error connecting to device \u2014 Disconnect device and repeat step 1-3");

namespace {

// Must equal the family name inside the loaded .otf files, or Qt substitutes another font.
const QString kFontFamily = QStringLiteral("Quorvel Sans");
// Also serves as a marker: onWorkerThreadFinished compares the bar's format with it to find out
// whether the erase text is still up.
const QString kErasingFormat = QStringLiteral("Erasing");
// QProgressBar replaces %p with the percentage, so a value of 42 in a range of 0 to 100 reads
// "42%".
const QString kPercentFormat = QStringLiteral("%p%");

QFileInfoList resourceFiles(const QDir& dir, const QString& pattern)
{
    // Sorted by name without regard to case, so "the first picture" does not depend on the file
    // system's order.
    return dir.entryInfoList(QStringList{pattern}, QDir::Files, QDir::Name | QDir::IgnoreCase);
}

void setTextColour(QLabel* label, const QColor& colour)
{
    QPalette palette = label->palette();
    palette.setBrush(QPalette::WindowText, QBrush(colour));
    label->setPalette(palette);
}

}  // namespace

MainWindow::MainWindow(QDir resources_dir, const QSettings& settings, QString dfu_util_path,
                       targetInterfaceType type, std::unique_ptr<FirmwareUpdaterBase> updater,
                       MainWindowSeams seams)
    : QMainWindow(nullptr),
      ui_(std::make_unique<Ui_MainWindow>()),
      updater_(std::move(updater)),
      worker_thread_(std::make_unique<QThread>()),
      resources_dir_(std::move(resources_dir)),
      interface_type_(type),
      dfu_util_path_(std::move(dfu_util_path)),
      seams_(std::move(seams))
{
    if (QSysInfo::productType() == QLatin1String("windows"))
        setWindowIcon(QIcon(resources_dir_.filePath(QStringLiteral("AppIcon.ico"))));

    SetupDfuUpdater();

    // Creates the widgets that the set-up functions below reach through ui_, so it has to precede
    // them.
    ui_->setupUi(this);
    // The fonts come before the labels, button and bar, because setFont copies the font as it is
    // at that moment.
    ImportFonts();
    SetupWindowStyle(settings);
    SetupInstructionsLabel(settings);
    SetupUpdateButton();
    SetupProgressBar();

    products_ = config::products(settings.value(QStringLiteral("product_list")));
    const QVariant device_id_list = settings.value(QStringLiteral("device_id_list"));

    // The window stays usable as an object, but without detection the button remains disabled
    // until the armed quit ends the program.
    if (!RunDriverSteps())
        return;

    device_ids_.append(config::deviceIds(device_id_list));

    // The delay lets the constructor return and the window be shown before the first poll, which
    // may have to wait for dfu-util.
    QTimer::singleShot(100, Qt::PreciseTimer, this, SLOT(onCheckForUnit()));
}

MainWindow::~MainWindow()
{
    // A slot that still runs (a serial update) keeps the thread until it ends.
    worker_thread_->quit();
    // Destroying a running QThread aborts the program. The wait also makes sure that no slot is
    // still using the back-end when the members are destroyed.
    worker_thread_->wait();
}

void MainWindow::SetupDfuUpdater()
{
    // moveToThread refuses an object that has a parent, so the back-end has to come without one;
    // updater_ owns it instead. From here on its slots run in the worker thread when the window
    // emits, and its signals reach the window through the window's own event loop. Calling its
    // methods directly would run them in the wrong thread.
    updater_->moveToThread(worker_thread_.get());
    worker_thread_->start(QThread::InheritPriority);

    FirmwareUpdaterBase* updater = updater_.get();
    connect(this, &MainWindow::UpdateDevice, updater, &FirmwareUpdaterBase::onStartUpdate);
    connect(updater, &FirmwareUpdaterBase::UpdateStarted, this, &MainWindow::onWorkerThreadStarted);
    connect(updater, &FirmwareUpdaterBase::UpdateFinished, this, &MainWindow::onWorkerThreadFinished);
    connect(updater, &FirmwareUpdaterBase::UpdateConnectionStatus, this, &MainWindow::onConnectionStatus);
    connect(this, &MainWindow::ConnectToDevice, updater, &FirmwareUpdaterBase::onConnectToDevice);
    connect(this, &MainWindow::DisconnectFromDevice, updater, &FirmwareUpdaterBase::onDisconnectDevice);
}

void MainWindow::ImportFonts()
{
    for (const QFileInfo& file : resourceFiles(resources_dir_, QStringLiteral("*.otf")))
        QFontDatabase::addApplicationFont(file.absoluteFilePath());

    // The form was drawn where a point is a pixel (72 dpi); elsewhere the same
    // size in pixels keeps every text inside its widget. Pixels here are
    // device-independent, so high-DPI scaling still applies.
    const bool point_is_pixel = logicalDpiY() == 72;
    const auto make = [point_is_pixel](QFont& field, const QString& style, int size) {
        // The size given here is in points. At 96 dpi, 12 points would be 16 pixels;
        // setPixelSize(12) below replaces that and keeps 12.
        field = QFontDatabase::font(kFontFamily, style, size);
        field.setHintingPreference(QFont::PreferDefaultHinting);
        if (!point_is_pixel)
            field.setPixelSize(size);
    };
    const QString regular = QStringLiteral("Regular");
    const QString bold = QStringLiteral("Bold");
    make(font_regular_10_, regular, 10);
    make(font_regular_12_, regular, 12);
    make(font_regular_16_, regular, 16);
    make(font_regular_20_, regular, 20);
    make(font_bold_10_, bold, 10);
    make(font_bold_12_, bold, 12);
    make(font_bold_16_, bold, 16);
    make(font_bold_20_, bold, 20);
}

void MainWindow::SetupWindowStyle(const QSettings& settings)
{
    const QFileInfoList pictures = resourceFiles(resources_dir_, QStringLiteral("*.png"));
    // Set before the early return, so the title does not depend on a picture being there.
    setWindowTitle(config::windowTitle(settings));
    if (pictures.isEmpty())
        return;
    // The selector limits the picture to the central widget; without it the child widgets would
    // take it as well. With border cuts of 0 the whole picture is stretched over the area.
    setStyleSheet(QStringLiteral("#centralwidget {\n") + QStringLiteral("border-image: url(") +
                  pictures.first().absoluteFilePath() + QStringLiteral(") ") +
                  QStringLiteral("0 0 0 0 stretch stretch;\n") + QStringLiteral("}\n"));
}

void MainWindow::SetupInstructionsLabel(const QSettings& settings)
{
    const QColor white(255, 255, 255);
    const QColor light_grey(Qt::lightGray);
    // An absent key gives an empty text, so its label goes blank.
    const auto text = [&](const char* key) { return settings.value(QLatin1String(key)).toString(); };

    ui_->titleLabel->setFont(font_bold_20_);
    setTextColour(ui_->titleLabel, white);

    ui_->versionLabel->setFont(font_bold_20_);
    setTextColour(ui_->versionLabel, white);

    ui_->instructionsLabel->setFont(font_regular_12_);
    ui_->instructionsLabel->setText(text("instructions_text"));
    setTextColour(ui_->instructionsLabel, light_grey);

    ui_->productLabel->setFont(font_bold_20_);
    ui_->productLabel->setText(text("product_text"));
    setTextColour(ui_->productLabel, light_grey);

    ui_->versionNumberLabel->setFont(font_bold_20_);
    ui_->versionNumberLabel->setText(text("fw_version"));
    setTextColour(ui_->versionNumberLabel, light_grey);

    ui_->infoLabel->setFont(font_regular_10_);
    setTextColour(ui_->infoLabel, QColor(0, 0, 0));

    QString target_type = text("fw_target_type");
    // For this type the label keeps what the form gave it; other types are shown with a capital,
    // "internal" as "Internal".
    if (target_type == QLatin1String("customer"))
        return;
    // An empty text has no first character to change.
    if (!target_type.isEmpty())
        target_type[0] = target_type[0].toUpper();
    ui_->typeLabel->setFont(font_bold_20_);
    ui_->typeLabel->setText(target_type);
    setTextColour(ui_->typeLabel, QColor(255, 255, 0));
}

void MainWindow::SetupUpdateButton()
{
    ui_->updateButton->setFont(font_bold_16_);
    // Stays disabled until onConnectionStatus receives Connected.
    ui_->updateButton->setEnabled(false);
    ui_->updateButton->setText(QStringLiteral("UPDATE"));
    ui_->updateButton->setStyleSheet(kButtonDisabledStyle);
    connect(ui_->updateButton, &QPushButton::clicked, this, &MainWindow::onUpdateButtonClicked);
}

void MainWindow::SetupProgressBar()
{
    ui_->progressBar->setFont(font_regular_12_);
    ui_->progressBar->setValue(0);
    ui_->progressBar->setFormat(QString());
    connect(this, &MainWindow::ProgressStart, ui_->progressBar, &QProgressBar::reset);
    connect(updater_.get(), &FirmwareUpdaterBase::ProgressUpdate, ui_->progressBar, &QProgressBar::setValue);
    // The erase texts are wired for USB only; over the other interfaces the format is left to the
    // started, finished and status slots.
    if (interface_type_ == kUsb) {
        connect(updater_.get(), &FirmwareUpdaterBase::EraseStarted, this, &MainWindow::onEraseStarted);
        connect(updater_.get(), &FirmwareUpdaterBase::EraseFinished, this, &MainWindow::onEraseFinished);
    }
}

void MainWindow::onUpdateButtonClicked()
{
    // Disabled at once, not on UpdateStarted: that signal comes back from the worker later, and a
    // second click in between would queue a second update.
    ui_->updateButton->setEnabled(false);
    emit UpdateDevice();
}

void MainWindow::onWorkerThreadStarted()
{
    ui_->updateButton->setText(QStringLiteral("UPDATING"));
    // Only the look is that of an enabled button, to keep "UPDATING" readable; clicks stay
    // blocked.
    ui_->updateButton->setStyleSheet(kButtonEnabledStyle);
    // An earlier refusal's error text must not stand over a running update.
    ui_->progressBar->setFormat(interface_type_ == kUart ? kPercentFormat : QString());
}

void MainWindow::onWorkerThreadFinished(bool status)
{
    // Stays disabled after success too, until the next Connected status. connected_ is left alone,
    // so serial detection can still notice the unplugging.
    ui_->updateButton->setEnabled(false);
    if (status) {
        ui_->updateButton->setStyleSheet(kButtonEnabledStyle);
        // dfu-util may write a small image before its first progress line.
        if (ui_->progressBar->format() == kErasingFormat)
            ui_->progressBar->setFormat(kPercentFormat);
        // Fills the bar even if the last progress report stopped short of 100.
        ui_->progressBar->setValue(100);
        ui_->updateButton->setText(QStringLiteral("DONE"));
    } else {
        ui_->updateButton->setStyleSheet(kButtonDisabledStyle);
        ui_->progressBar->setFormat(kConnectionErrorText);
    }
}

void MainWindow::onConnectionStatus(ConnectionStatus status)
{
    switch (status) {
    case Connected:
        // From now on serial detection makes no offers and watches for the port to vanish.
        connected_ = true;
        ui_->updateButton->setEnabled(true);
        ui_->updateButton->setText(QStringLiteral("UPDATE"));
        ui_->updateButton->setStyleSheet(kButtonEnabledStyle);
        break;
    case Disconnected:
        connected_ = false;
        ui_->updateButton->setEnabled(false);
        ui_->updateButton->setText(QStringLiteral("UPDATE"));
        ui_->updateButton->setStyleSheet(kButtonDisabledStyle);
        ui_->progressBar->setValue(0);
        ui_->progressBar->setFormat(QString());
        break;
    case ConnectionError:
        // Makes the next serial poll offer the device again. Unlike Disconnected, this case keeps
        // the bar's value and puts the error text over it.
        connected_ = false;
        ui_->updateButton->setEnabled(false);
        ui_->updateButton->setText(QStringLiteral("UPDATE"));
        ui_->updateButton->setStyleSheet(kButtonDisabledStyle);
        ui_->progressBar->setFormat(kConnectionErrorText);
        break;
    default:
        break;
    }
}

void MainWindow::onEraseStarted()
{
    // Replaces the percentage with a fixed text for the length of the erase.
    ui_->progressBar->setFormat(kErasingFormat);
}

void MainWindow::onEraseFinished()
{
    ui_->progressBar->setFormat(kPercentFormat);
    // Writing counts from 0 again, whatever the bar showed during the erase.
    ui_->progressBar->setValue(0);
}
