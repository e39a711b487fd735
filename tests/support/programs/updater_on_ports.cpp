// The program as main builds it, on a resource folder of the caller's choice
// and with the serial ports named on the command line in place of the
// system's:  updater_on_ports <resource folder> [--dfu-util=PATH] [port=vvvv:pppp ...]
// It presses UPDATE once, as soon as a device is accepted, and closes its
// window when it reads "close" on standard input. The exit status is the
// event loop's, as main's is.
#include <QApplication>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "startup.h"

namespace {

QList<SerialPortEntry> portsFrom(const QStringList& args)
{
    QList<SerialPortEntry> ports;
    for (const QString& arg : args) {
        const QStringList name_ids = arg.split(QLatin1Char('='));
        const QStringList ids = name_ids.value(1).split(QLatin1Char(':'));
        if (name_ids.size() != 2 || ids.size() != 2)
            continue;
        ports.append(SerialPortEntry{name_ids[0], true, std::uint16_t(ids[0].toUInt(nullptr, 16)), true,
                                     std::uint16_t(ids[1].toUInt(nullptr, 16))});
    }
    return ports;
}

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: updater_on_ports <resource folder> [--dfu-util=PATH] [port=vvvv:pppp ...]\n");
        return 2;
    }
    QStringList port_args = args.mid(2);
    QString dfu_util_path = bundledDfuUtilPath();
    if (!port_args.isEmpty() && port_args.first().startsWith(QLatin1String("--dfu-util=")))
        dfu_util_path = port_args.takeFirst().section(QLatin1Char('='), 1);

    MainWindowSeams seams;
    seams.detection.list_ports = [ports = portsFrom(port_args)] { return ports; };
    seams.detection.retry_delay = std::chrono::milliseconds(50);
    seams.detection.offered_delay = std::chrono::milliseconds(1500);
    const StartedProgram program = startProgram(args[1], dfu_util_path, std::move(seams));
    MainWindow& window = *program.window;

    auto* button = window.findChild<QPushButton*>(QStringLiteral("updateButton"));
    QTimer press;
    QObject::connect(&press, &QTimer::timeout, [&] {
        if (!button->isEnabled())
            return;
        press.stop();
        button->click();
        std::printf("pressed\n");
        std::fflush(stdout);
    });
    press.start(20);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        const ssize_t n = ::read(STDIN_FILENO, line, sizeof line - 1);
        if (n <= 0 || QByteArray(line).startsWith("close")) {
            input.setEnabled(false);
            window.close();
            std::printf("closed\n");
            std::fflush(stdout);
        }
    });
    return app.exec();
}
