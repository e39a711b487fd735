/*
 * Builds the main window's widget tree in code and fills in its texts. setupUi makes the central
 * widget, then creates the others on it through place, adds the palette, alignments and size
 * policies that differ from the defaults, and ends by calling retranslateUi. retranslateUi works
 * through the pointers that setupUi stored, so it must not run before it. The widgets hang below
 * the window in Qt's parent tree, which deletes them with it.
 */
#include "ui_mainwindow.h"

#include <QCoreApplication>
#include <QLabel>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>

namespace {

// The context "MainWindow" is part of the lookup key, so a translation has to be filed under the
// same name. A text without a translation comes back as it is.
QString tr(const char* text)
{
    return QCoreApplication::translate("MainWindow", text, nullptr);
}

void setPolicy(QWidget* widget, QSizePolicy::Policy horizontal, QSizePolicy::Policy vertical)
{
    QSizePolicy policy(horizontal, vertical);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    // setSizePolicy replaces the whole policy, so the height-for-width flag is carried over from
    // the old one; a fresh QSizePolicy would clear it.
    policy.setHeightForWidth(widget->sizePolicy().hasHeightForWidth());
    widget->setSizePolicy(policy);
}

// Position is in the parent's coordinates. Of overlapping siblings the one created later lies on
// top, so the order of the calls in setupUi is also the stacking order.
template <typename W>
W* place(QWidget* parent, const char* name, int x, int y, int width, int height)
{
    auto* widget = new W(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(QRect(x, y, width, height));
    return widget;
}

QPalette progressBarPalette()
{
    QPalette palette;
    const auto set = [&](QPalette::ColorGroup group, QPalette::ColorRole role, int r, int g, int b) {
        palette.setBrush(group, role, QBrush(QColor(r, g, b, 255), Qt::SolidPattern));
    };
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        set(group, QPalette::Dark, 191, 0, 191);
        set(group, QPalette::HighlightedText, 0, 0, 0);
        set(group, QPalette::AlternateBase, 152, 255, 152);
    }
    // The disabled group is left out here, so Text, Base and the other roles not set for it are
    // not overridden by this palette.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        set(group, QPalette::Text, 255, 255, 255);
        set(group, QPalette::Base, 0, 0, 0);
        set(group, QPalette::Highlight, 255, 255, 255);
    }
    set(QPalette::Active, QPalette::ButtonText, 255, 255, 255);
    set(QPalette::Active, QPalette::Window, 0, 0, 0);
    set(QPalette::Inactive, QPalette::Window, 0, 1, 0);
    set(QPalette::Disabled, QPalette::Highlight, 255, 226, 54);
    return palette;
}

}  // namespace

void Ui_MainWindow::setupUi(QMainWindow* window)
{
    if (window->objectName().isEmpty())
        window->setObjectName(QString::fromLatin1("MainWindow"));
    window->resize(665, 517);
    setPolicy(window, QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Equal minimum and maximum are what stop the user from resizing the window; resize alone only
    // sets the first size. A new size has to go into all three calls.
    window->setMinimumSize(QSize(665, 517));
    window->setMaximumSize(QSize(665, 517));

    centralwidget = new QWidget(window);
    centralwidget->setObjectName(QString::fromLatin1("centralwidget"));
    setPolicy(centralwidget, QSizePolicy::Minimum, QSizePolicy::Minimum);

    // The title and the target type are taller than drawn, for the descenders
    // of their bold text; the product label cannot grow without meeting the
    // type label.
    titleLabel = place<QLabel>(centralwidget, "titleLabel", 40, 30, 201, 24);
    productLabel = place<QLabel>(centralwidget, "productLabel", 40, 55, 201, 21);
    typeLabel = place<QLabel>(centralwidget, "typeLabel", 40, 80, 181, 26);

    // The bar ends at 148 + 477 = 625, which leaves the same 40 pixels at the right of the 665
    // wide window as the button has at the left.
    progressBar = place<QProgressBar>(centralwidget, "progressBar", 148, 400, 477, 40);
    progressBar->setPalette(progressBarPalette());
    progressBar->setAutoFillBackground(false);

    updateButton = place<QPushButton>(centralwidget, "updateButton", 40, 400, 99, 40);

    instructionsLabel = place<QLabel>(centralwidget, "instructionsLabel", 40, 160, 201, 231);
    setPolicy(instructionsLabel, QSizePolicy::Preferred, QSizePolicy::Fixed);
    instructionsLabel->setMinimumSize(QSize(0, 200));
    // Aligned to the bottom, a shorter text stays near the button: the label ends at 160 + 231 =
    // 391, 9 pixels above the row at 400.
    instructionsLabel->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignBottom);

    versionNumberLabel = place<QLabel>(centralwidget, "versionNumberLabel", 560, 55, 58, 16);
    versionNumberLabel->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    versionLabel = place<QLabel>(centralwidget, "versionLabel", 520, 30, 101, 16);
    versionLabel->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);

    // Lies above the bar on the same rectangle and draws its white frame.
    progressBarFrame = place<QLabel>(centralwidget, "progressBarFrame", 148, 400, 477, 40);
    // The frame must be created after progressBar, or the bar would cover it. A change of the
    // bar's rectangle has to be made here too.
    progressBarFrame->setStyleSheet(QString::fromLatin1("border: 1px solid white; border-radius: 3px;"));

    infoLabel = place<QLabel>(centralwidget, "infoLabel", 40, 478, 311, 31);

    window->setCentralWidget(centralwidget);
    retranslateUi(window);
}

// Besides translating, this puts the starting values back: a later call overwrites the product,
// type and version shown and sets the bar to 24 again.
void Ui_MainWindow::retranslateUi(QMainWindow* window)
{
    window->setWindowTitle(tr("Quorvel firmware updater"));
    titleLabel->setText(tr("Firmware upgrade"));
    productLabel->setText(tr("Unknown"));
    typeLabel->setText(QString());
    // QProgressBar replaces %p with the percentage and the last % stays as text, so a value of 24
    // in the default range of 0 to 100 reads "24%". A translation has to keep the %p.
    progressBar->setFormat(tr("%p%"));
    progressBar->setValue(24);
    updateButton->setText(tr("UPDATE"));
    instructionsLabel->setText(tr("Instructions\n\n- plugin \n- place in boot mode \n- reset \n- press Update"));
    versionNumberLabel->setText(tr("K4"));
    versionLabel->setText(tr("Version"));
    progressBarFrame->setText(QString());
    infoLabel->setText(tr("Update requires cable with USB-C connector."));
}
