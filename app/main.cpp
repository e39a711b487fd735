/*
 * Creates the application object before the program that needs it and runs the event loop.
 */
#include <QApplication>

#include "startup.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const StartedProgram program = startProgram();
    return app.exec();
}
