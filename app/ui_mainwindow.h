/*
 * Holds the pointers to the main window's widgets, which are null until setupUi creates them and
 * belong to Qt's parent tree, not to this struct.
 */
#pragma once

class QLabel;
class QMainWindow;
class QProgressBar;
class QPushButton;
class QWidget;

// The window's form: fixed widgets at fixed places, no layouts.
struct Ui_MainWindow {
    QWidget* centralwidget = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* productLabel = nullptr;
    QLabel* typeLabel = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* updateButton = nullptr;
    QLabel* instructionsLabel = nullptr;
    QLabel* versionNumberLabel = nullptr;
    QLabel* versionLabel = nullptr;
    QLabel* progressBarFrame = nullptr;
    QLabel* infoLabel = nullptr;

    // Call it once per window; a second call would build a second set of widgets.
    void setupUi(QMainWindow* window);
    void retranslateUi(QMainWindow* window);
};
