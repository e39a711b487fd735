// A 512 KiB update through the UART back-end (serial thread, real
// QSerialPort) to the simulated bootloader on a pseudo-terminal, against
// stm32flash writing the same image to the same kind of device, and against
// the time the bytes need on a paced 460800-baud 8E1 line.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "backend_harness.h"
#include "otp_area.h"
#include "pseudo_terminal.h"
#include "stm32_bootloader_sim.h"
#include "uart_firmware_updater.h"

using test_support::Stm32BootloaderConfig;
using test_support::Stm32BootloaderSim;

namespace {

constexpr qsizetype kImageSize = 512 * 1024;
constexpr unsigned kBaud = 460800;
constexpr std::uint32_t kFlash = 0x08000000;

constexpr int kPacedRounds = 2;

double best(QList<double> times)
{
    std::sort(times.begin(), times.end());
    return times.front();
}

double median(QList<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Run {
    bool ok = false;
    double seconds = 0;
    double line_seconds = 0;  // what the bytes need on a paced line
};

Stm32BootloaderConfig deviceConfig(unsigned line_baud)
{
    Stm32BootloaderConfig config = Stm32BootloaderConfig::forProduct(0x469);
    config.line_baud = line_baud;
    return config;
}

double lineSeconds(const Stm32BootloaderSim& sim, qint64 received_before)
{
    // Each write answers three acknowledgements, each erase two.
    const qint64 to_device = sim.bytesReceived() - received_before;
    const qint64 to_host = 3 * sim.writes().size() + 2 * sim.erases().size();
    return double(to_device + to_host) * 11 / kBaud;
}

Run ourUpdate(const QString& image_path, const QByteArray& image, unsigned line_baud)
{
    test_support::PseudoTerminal pty;
    Stm32BootloaderSim sim(deviceConfig(line_baud));
    sim.setMemory(0x1FFF7000, test_support::otpAreaWithModelId(7));
    if (!sim.start(pty))
        return {};
    test_support::BackendHarness harness(std::make_unique<UartFirmwareUpdater>(
        image_path, kFlash, kFlash, 0x1FFF7000, 1024, 0x20000100, "customer", nullptr));
    harness.connectToDevice(pty.slaveName(), {7});
    ConnectionStatus status{};
    if (!harness.waitForStatus(&status, 20000) || status != Connected)
        return {};
    const qint64 before = sim.bytesReceived();
    QElapsedTimer timer;
    timer.start();
    harness.startUpdate();
    bool ok = false;
    const bool finished = harness.waitForFinished(&ok, 300000);
    Run run;
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    run.line_seconds = lineSeconds(sim, before);
    run.ok = finished && ok && sim.memory(kFlash, image.size() - 8) == image.left(image.size() - 8);
    sim.stop();
    return run;
}

Run stm32flashUpdate(const QString& stm32flash, const QString& image_path, const QByteArray& image)
{
    test_support::PseudoTerminal pty;
    Stm32BootloaderSim sim(deviceConfig(0));
    if (!sim.start(pty))
        return {};
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    // The pseudo-terminal cannot carry parity, so stm32flash runs 8N1.
    process.start(stm32flash, {"-m", "8n1", "-b", QString::number(kBaud), "-w", image_path, pty.slaveName()});
    const bool finished = process.waitForFinished(300000);
    Run run;
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    run.ok = finished && process.exitCode() == 0 && sim.memory(kFlash, image.size()) == image;
    if (!run.ok)
        std::fprintf(stderr, "%s\n", process.readAll().constData());
    sim.stop();
    return run;
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Optional argument: how many turns each writer takes unpaced.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    QTemporaryDir dir;
    QByteArray image(kImageSize, Qt::Uninitialized);
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = char((i * 131 + 7) % 251);
    const QString image_path = dir.filePath("image.bin");
    QFile file(image_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        return 1;
    file.close();

    std::printf("UART back-end, %lld KiB image over a pseudo-terminal\n", static_cast<long long>(kImageSize / 1024));
    // The machine's other work makes single runs vary by tens of percent; the
    // two writers take turns and each is judged by its best run.
    const QString stm32flash = QStandardPaths::findExecutable("stm32flash");
    QList<double> ours_times;
    QList<double> their_times;
    for (int round = 0; round < rounds; ++round) {
        const Run ours = ourUpdate(image_path, image, 0);
        if (!ours.ok) {
            std::printf("  our update FAILED\n");
            return 1;
        }
        ours_times.append(ours.seconds);
        if (stm32flash.isEmpty())
            continue;
        const Run theirs = stm32flashUpdate(stm32flash, image_path, image);
        if (!theirs.ok) {
            std::printf("  stm32flash FAILED\n");
            return 1;
        }
        their_times.append(theirs.seconds);
    }
    std::printf("  ours, unpaced        %7.3f s   (best of %d; median %.3f s)\n", best(ours_times), rounds,
                median(ours_times));
    if (stm32flash.isEmpty()) {
        std::printf("  stm32flash           not installed\n");
    } else {
        const double ratio = best(ours_times) / best(their_times);
        std::printf("  stm32flash, unpaced  %7.3f s   (best of %d; median %.3f s)\n", best(their_times), rounds,
                    median(their_times));
        std::printf("  ratio ours/theirs    %7.2f   (limit 1.20: %s; of the medians %.2f)\n", ratio,
                    ratio <= 1.2 ? "met" : "NOT met", median(ours_times) / median(their_times));
    }

    Run paced;
    for (int round = 0; round < kPacedRounds; ++round) {
        const Run run = ourUpdate(image_path, image, kBaud);
        if (!run.ok) {
            std::printf("  paced update FAILED\n");
            return 1;
        }
        if (round == 0 || run.seconds < paced.seconds)
            paced = run;
    }
    const double share = paced.line_seconds / paced.seconds;
    std::printf("  ours, paced 460800   %7.3f s   (best of %d)   line time %.3f s   %.1f%% of the line's limit "
                "(at least 90%%: %s)\n",
                paced.seconds, kPacedRounds, paced.line_seconds, 100 * share, share >= 0.9 ? "met" : "NOT met");

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("  peak memory (whole bench process, simulator included)  %.1f MiB\n", double(usage.ru_maxrss) / 1024);
    return 0;
}
