#include "mainwindow.h"

bool MainWindow::RunDriverSteps()
{
    return true;
}
