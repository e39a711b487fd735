#include "mainwindow.h"

void MainWindow::onCheckForUnit()
{
}
