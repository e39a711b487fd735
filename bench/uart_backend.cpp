// A 512 KiB update through the UART back-end (serial thread, real
// QSerialPort) to the simulated bootloader on a pseudo-terminal, against
// stm32flash writing the same image to the same kind of device, on a line
// paced at 460800 baud (8E1) and, for information, unpaced.
//
// Both writers run as child processes of this program, which runs the
// simulated device: the CPU time a child used is then its own, without the
// simulator's. Our side is this program again, started with --write.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>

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
constexpr std::uint32_t kOtp = 0x1FFF7000;
// The two limits decide only the printed "met" or "NOT met", not the exit code. 1.05 lets our
// median ratio be 5% above stm32flash's time; 0.08 is CPU time as a share of wall time.
constexpr double kRatioLimit = 1.05;
constexpr double kCpuLimit = 0.08;
constexpr int kChildTimeoutMs = 300000;

// User and system time together. The microseconds are summed before the division, so 1.9 s of user
// and 0.3 s of system time give 1 + 1.2 = 2.2 s.
double cpuSeconds(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts only children that have ended and been waited for. The difference of two readings is
// therefore one child's time only if that child was reaped between them and no other was.
double childrenCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return cpuSeconds(usage);
}

// Covers all threads of the process, so the serial thread's work is included.
double selfCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

// The child: connect as the window does, wait for "go" on standard input,
// then update, and print the update's wall and CPU time and the peak memory.
int writeChild(const QString& port, const QString& image_path)
{
    test_support::BackendHarness harness(std::make_unique<UartFirmwareUpdater>(
        image_path, kFlash, kFlash, kOtp, 1024, 0x20000100, "customer", nullptr));
    harness.connectToDevice(port, {7});
    ConnectionStatus status{};
    if (!harness.waitForStatus(&status, 20000) || status != Connected)
        return 1;
    std::printf("connected\n");
    // Standard output is a pipe here and would be buffered: without the flush the parent would
    // wait for "connected" while this process waits for "go".
    std::fflush(stdout);
    QTextStream in(stdin);
    // If the parent gives up it closes the channel; readLine then returns an empty string and the
    // child leaves instead of waiting on.
    if (in.readLine() != QLatin1String("go"))
        return 1;

    // The main thread sleeps in its event loop, as the window's does.
    bool ok = false;
    QEventLoop loop;
    // With the loop as context the lambda runs in this thread. A signal from another thread is
    // queued, so a result that comes before exec still ends the loop, and ok is written by this
    // thread alone.
    QObject::connect(harness.backend(), &FirmwareUpdaterBase::UpdateFinished, &loop, [&](bool result) {
        ok = result;
        loop.quit();
    });
    // Read after the connection and the wait for "go", so the start of the process is not charged
    // to the update.
    const double cpu_before = selfCpuSeconds();
    QElapsedTimer timer;
    timer.start();
    harness.startUpdate();
    loop.exec();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    const double cpu = selfCpuSeconds() - cpu_before;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ourUpdate splits this line at the spaces and reads the fields by position: the word,
    // success, wall seconds, CPU seconds, peak KiB. Both ends have to change together.
    std::printf("result %d %.6f %.6f %ld\n", ok ? 1 : 0, seconds, cpu, usage.ru_maxrss);
    std::fflush(stdout);
    return ok ? 0 : 1;
}

// A default Run counts as failed, which is what the early returns rely on when the simulator does
// not start.
struct Run {
    bool ok = false;
    double seconds = 0;
    double cpu_seconds = 0;
    double line_seconds = 0;  // what the bytes need on a paced line
    long peak_kib = 0;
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
    // The replies are worked out from the simulator's records, not counted on the line: 2048
    // writes and 10 erases make 6144 + 20 = 6164 bytes.
    const qint64 to_host = 3 * sim.writes().size() + 2 * sim.erases().size();
    // 11 bits a byte for 8E1. The divisor is kBaud whatever the run's own speed was, so the result
    // says something only about a paced run.
    return double(to_device + to_host) * 11 / kBaud;
}

// Reads the child's output up to a line with the prefix and drops the lines before it. On false
// the child has ended or the time is up, and line may hold some other line.
bool waitForLine(QProcess& process, const QByteArray& prefix, QByteArray* line)
{
    const QDeadlineTimer deadline(kChildTimeoutMs);
    for (;;) {
        // Lines already buffered are taken before the state is looked at, so a child that prints
        // its result and ends at once is still heard.
        while (process.canReadLine()) {
            *line = process.readLine().trimmed();
            if (line->startsWith(prefix))
                return true;
        }
        if (process.state() == QProcess::NotRunning || deadline.hasExpired())
            return false;
        // Waits a second at most, so that the deadline is looked at again even when the child
        // stays silent.
        process.waitForReadyRead(1000);
    }
}

// Runs one update by a child against a fresh simulated device. The child reports its own times, so
// neither its start nor its connection is in them.
Run ourUpdate(const QString& image_path, const QByteArray& image, unsigned line_baud)
{
    test_support::PseudoTerminal pty;
    Stm32BootloaderSim sim(deviceConfig(line_baud));
    // The same 7 that writeChild passes to connectToDevice; change the two together.
    sim.setMemory(kOtp, test_support::otpAreaWithModelId(7));
    if (!sim.start(pty))
        return {};
    QProcess child;
    // The child's error messages go straight to our own error output, while its standard output
    // stays a pipe that waitForLine can read.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {"--write", pty.slaveName(), image_path});
    QByteArray line;
    Run run;
    if (waitForLine(child, "connected", &line)) {
        // The child is held until it reads "go", so the bytes counted from here on are those of
        // the update.
        const qint64 before = sim.bytesReceived();
        child.write("go\n");
        if (waitForLine(child, "result ", &line)) {
            const QList<QByteArray> fields = line.split(' ');
            run.ok = fields.size() == 5 && fields[1] == "1";
            // value gives an empty array for a missing field, which converts to 0, so a short line
            // cannot index past the end.
            run.seconds = fields.value(2).toDouble();
            run.cpu_seconds = fields.value(3).toDouble();
            run.peak_kib = fields.value(4).toLong();
            run.line_seconds = lineSeconds(sim, before);
        }
    }
    // Ends the input of a child that is still waiting for "go", which then exits by itself.
    child.closeWriteChannel();
    if (!child.waitForFinished(kChildTimeoutMs))
        child.kill();
    // Success needs the child's report, its exit code and the flash contents. The last 8 bytes are
    // left out, so 524280 of the 524288 are compared.
    run.ok = run.ok && child.exitCode() == 0 && sim.memory(kFlash, image.size() - 8) == image.left(image.size() - 8);
    sim.stop();
    return run;
}

Run stm32flashUpdate(const QString& stm32flash, const QString& image_path, const QByteArray& image,
                     unsigned line_baud)
{
    test_support::PseudoTerminal pty;
    Stm32BootloaderSim sim(deviceConfig(line_baud));
    if (!sim.start(pty))
        return {};
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    // The time here runs from the start of the process to its end and so includes stm32flash's
    // connection, which ourUpdate's figure does not.
    const double cpu_before = childrenCpuSeconds();
    QElapsedTimer timer;
    timer.start();
    // The pseudo-terminal cannot carry parity, so stm32flash runs 8N1.
    process.start(stm32flash, {"-m", "8n1", "-b", QString::number(kBaud), "-w", image_path, pty.slaveName()});
    const bool finished = process.waitForFinished(kChildTimeoutMs);
    Run run;
    run.seconds = double(timer.nsecsElapsed()) / 1e9;
    // Must follow waitForFinished, since the children's usage gains a process only once it has
    // been reaped.
    run.cpu_seconds = childrenCpuSeconds() - cpu_before;
    // Here the whole image is compared, unlike in ourUpdate. The line time and the peak memory
    // stay 0, as they are not measured for stm32flash.
    run.ok = finished && process.exitCode() == 0 && sim.memory(kFlash, image.size()) == image;
    if (!run.ok)
        std::fprintf(stderr, "%s\n", process.readAll().constData());
    sim.stop();
    return run;
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; an even
// count averages the middle two, so 1, 2, 4, 9 gives 3.
double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Like median, these need at least one value, since they dereference the iterator that the search
// returns.
double lowest(const QList<double>& values) { return *std::min_element(values.begin(), values.end()); }
double highest(const QList<double>& values) { return *std::max_element(values.begin(), values.end()); }

// The figures of one line speed, over several turns in which the two writers
// take turns, so that the machine's other work falls on both alike.
struct Turns {
    // One entry per turn. Without stm32flash the lists theirs, ratio, their_cpu_share and
    // cpu_ratio stay empty, so they must not go to median, lowest or highest then.
    QList<double> ours, theirs, ratio, cpu_share, their_cpu_share, cpu_ratio, line_share, line_seconds;
    long peak_kib = 0;

    bool take(const QString& stm32flash, const QString& image_path, const QByteArray& image, unsigned baud,
              int turns)
    {
        for (int turn = 0; turn < turns; ++turn) {
            Run mine, other;
            // Alternate who goes first, against a drift in the machine's load.
            for (int step = 0; step < 2; ++step) {
                // Turn 0 runs ours at step 0 and stm32flash at step 1; in turn 1 the comparison
                // flips and stm32flash goes first.
                if ((step == 0) == (turn % 2 == 0))
                    mine = ourUpdate(image_path, image, baud);
                else if (!stm32flash.isEmpty())
                    other = stm32flashUpdate(stm32flash, image_path, image, baud);
            }
            // Checked before the divisions below, as a failed run may have a time of 0. One
            // failure ends the whole measurement.
            if (!mine.ok) {
                std::printf("  our update FAILED\n");
                return false;
            }
            ours.append(mine.seconds);
            cpu_share.append(mine.cpu_seconds / mine.seconds);
            line_share.append(mine.line_seconds / mine.seconds);
            line_seconds.append(mine.line_seconds);
            peak_kib = std::max(peak_kib, mine.peak_kib);
            if (stm32flash.isEmpty())
                continue;
            if (!other.ok) {
                std::printf("  stm32flash FAILED\n");
                return false;
            }
            theirs.append(other.seconds);
            their_cpu_share.append(other.cpu_seconds / other.seconds);
            // The ratio is taken within the turn, from two runs made one after the other, so a
            // change in load between turns largely cancels out: 13.0 s against 12.5 s gives 1.04.
            ratio.append(mine.seconds / other.seconds);
            cpu_ratio.append(mine.cpu_seconds / other.cpu_seconds);
        }
        return true;
    }
};

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // The mode in which ourUpdate starts this program: the arguments are the program, --write, the
    // port and the image. It has to be handled before the arguments are read as turn counts.
    if (args.size() == 4 && args[1] == QLatin1String("--write"))
        return writeChild(args[2], args[3]);
    // Optional arguments: the turns on the paced line, then unpaced.
    const int paced_turns = args.size() > 1 ? std::max(1, args[1].toInt()) : 3;
    // toInt gives 0 for text that is no number, and max raises that to 1, so each list of our
    // figures gets at least one entry.
    const int unpaced_turns = args.size() > 2 ? std::max(1, args[2].toInt()) : 5;

    QTemporaryDir dir;
    QByteArray image(kImageSize, Qt::Uninitialized);
    // The pattern repeats every 251 bytes, which does not divide a power of two, so a block
    // written at the wrong 256-byte offset would not match. Index 2 gives 269 % 251 = 18.
    for (qsizetype i = 0; i < image.size(); ++i)
        image[i] = char((i * 131 + 7) % 251);
    const QString image_path = dir.filePath("image.bin");
    QFile file(image_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size())
        return 1;
    // Closing flushes the buffered bytes, which the child processes need, as they open the file by
    // its path.
    file.close();
    // Empty when the tool is not on the search path; then only our own figures are taken and
    // printed.
    const QString stm32flash = QStandardPaths::findExecutable("stm32flash");

    std::printf("UART back-end, %lld KiB image, paced %u-baud 8E1 line, %d runs each, taking turns\n",
                static_cast<long long>(kImageSize / 1024), kBaud, paced_turns);
    Turns paced;
    if (!paced.take(stm32flash, image_path, image, kBaud, paced_turns))
        return 1;
    std::printf("  ours, wall time          %7.3f s   (median; range %.3f-%.3f s)\n", median(paced.ours),
                lowest(paced.ours), highest(paced.ours));
    if (stm32flash.isEmpty()) {
        std::printf("  stm32flash               not installed\n");
    } else {
        // The median of the turns' ratios, which can differ from the ratio of the two medians
        // printed beside it.
        const double ratio = median(paced.ratio);
        std::printf("  stm32flash, wall time    %7.3f s   (median; range %.3f-%.3f s)\n", median(paced.theirs),
                    lowest(paced.theirs), highest(paced.theirs));
        std::printf("  ratio ours/stm32flash    %7.3f   (median of the turns; range %.3f-%.3f; limit %.2f: %s)\n",
                    ratio, lowest(paced.ratio), highest(paced.ratio), kRatioLimit, verdict(ratio <= kRatioLimit));
    }
    std::printf("  share of the line limit  %6.1f%%   (median; line time %.3f s; range %.1f-%.1f%%)\n",
                100 * median(paced.line_share), median(paced.line_seconds), 100 * lowest(paced.line_share),
                100 * highest(paced.line_share));
    const double cpu = median(paced.cpu_share);
    std::printf("  our CPU / wall time      %6.1f%%   (median; range %.1f-%.1f%%; limit %.0f%%: %s)\n", 100 * cpu,
                100 * lowest(paced.cpu_share), 100 * highest(paced.cpu_share), 100 * kCpuLimit,
                verdict(cpu <= kCpuLimit));
    if (!stm32flash.isEmpty()) {
        std::printf("  stm32flash CPU / wall    %6.1f%%   (median)\n", 100 * median(paced.their_cpu_share));
        // What a thread wake-up costs differs between machines far more than
        // the count of wake-ups does; this ratio travels better.
        std::printf("  CPU ours/stm32flash      %7.2f   (median of the turns)\n", median(paced.cpu_ratio));
    }

    std::printf("Unpaced pseudo-terminal, %d runs each, for information\n", unpaced_turns);
    Turns unpaced;
    // A baud of 0 turns the pacing off. The line share is gathered here as well but not printed,
    // because it is reckoned for kBaud.
    if (!unpaced.take(stm32flash, image_path, image, 0, unpaced_turns))
        return 1;
    std::printf("  ours, unpaced            %7.3f s   (median; best %.3f s)   CPU %.0f%% of it\n",
                median(unpaced.ours), lowest(unpaced.ours), 100 * median(unpaced.cpu_share));
    if (!stm32flash.isEmpty()) {
        std::printf("  stm32flash, unpaced      %7.3f s   (median; best %.3f s)   CPU %.0f%% of it\n",
                    median(unpaced.theirs), lowest(unpaced.theirs), 100 * median(unpaced.their_cpu_share));
        std::printf("  ratio ours/stm32flash    %7.2f   (median of the turns)\n", median(unpaced.ratio));
    }
    std::printf("  peak memory of our process  %.1f MiB\n", double(std::max(paced.peak_kib, unpaced.peak_kib)) / 1024);
    return 0;
}
