// Uploads a 512 KiB image through McubootSerialUpdater to the SMP simulator,
// which paces every line as a 921600-baud 8N1 line would (10 bits a byte),
// and sets the time against the bound of the line time plus the fixed pauses
// of every exchange (10 ms before the write, 3 ms after it, 3 ms after the
// reply's line feed).

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>

#include "mcuboot_serial_updater.h"
#include "smp_device_simulator.h"

using test_support::SmpDeviceSimulator;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    constexpr int kBaud = 921600;
    constexpr int kImageSize = 512 * 1024;
    constexpr double kPausesPerRequestMs = 10 + 3 + 3;

    QByteArray image(kImageSize, Qt::Uninitialized);
    // The fixed seed gives the same image on each run, so that times can be compared between runs.
    QRandomGenerator generator(20261218);
    for (char& c : image)
        c = char(generator.bounded(256));
    QTemporaryDir dir;
    const QString path = dir.filePath("image.bin");
    QFile file(path);
    // A short write counts as a failure too, since the upload is later compared with the whole
    // image.
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    file.close();

    SmpDeviceSimulator sim;
    sim.setPacedBaud(kBaud);
    if (!sim.start()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    McubootSerialUpdater updater(path, kBaud, false, QString());
    if (!updater.connect(sim.portName())) {
        std::fprintf(stderr, "the simulator did not answer the probe\n");
        return 1;
    }
    // The figures below are to cover the upload alone, without the probe that connect made.
    sim.clearRecord();

    QElapsedTimer clock;
    clock.start();
    const bool ok = updater.upload(path, {});
    const double seconds = double(clock.nsecsElapsed()) / 1e9;

    const auto chunks = sim.requests(SmpDeviceSimulator::Command::ImageUpload);
    // Requests and replies are added together because the bound treats them as following one
    // another on the line, not overlapping.
    qint64 line_bytes = 0;
    for (const auto& request : chunks)
        line_bytes += request.line.size() + request.reply_bytes;
    // Ten bits a byte at 921600 baud make 92160 bytes per second, so the 524288 image bytes alone
    // need about 5.69 s before any protocol overhead.
    const double line_seconds = double(line_bytes) * 10 / kBaud;
    // The pauses come to 16 ms a request, so 1000 requests would add 16 s; fewer, larger requests
    // lower the bound itself.
    const double bound_seconds = line_seconds + double(chunks.size()) * kPausesPerRequestMs / 1000;
    // Compared with what the device holds, independently of the success that the updater reports.
    const bool intact = sim.receivedImage() == image;

    rusage usage{};
    // On Linux ru_maxrss is in KiB and is the highest value since the process began, not that of
    // the upload alone.
    getrusage(RUSAGE_SELF, &usage);

    std::printf("image                 %d bytes in %lld requests\n", kImageSize, qint64(chunks.size()));
    std::printf("upload                %s, image %s\n", ok ? "ok" : "FAILED", intact ? "intact" : "DIFFERS");
    std::printf("time                  %.3f s\n", seconds);
    std::printf("throughput            %.1f KiB/s\n", kImageSize / 1024.0 / seconds);
    std::printf("line time             %.3f s (%lld bytes both ways at %d baud, 8N1)\n", line_seconds, line_bytes, kBaud);
    std::printf("bound                 %.3f s (line time + %.0f ms of pauses per request)\n", bound_seconds,
                kPausesPerRequestMs);
    std::printf("bound / time          %.1f %% (target at least 90 %%)\n", 100 * bound_seconds / seconds);
    std::printf("peak memory           %ld KiB (process, simulator included)\n", usage.ru_maxrss);
    std::printf("protocol errors       %lld\n", qint64(sim.protocolErrors().size()));
    // The 90 % target is only printed: a slow but correct upload still exits with 0.
    return ok && intact && sim.protocolErrors().isEmpty() ? 0 : 1;
}
