// Opens the named port the way the UART way does, then exits 0; an
// unopenable port ends the process inside the adapter.
#include <QCoreApplication>
#include <QSemaphore>

#include "uart.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    QSemaphore semaphore(1);
    Uart uart(QString::fromLocal8Bit(argv[1]), 460800, &semaphore, nullptr);
    return 0;
}
