// Update time of the USART bootloader client against the simulated device in
// process, unpaced (the client's own cost) and paced as a 460800-baud 8E1
// line, against the floor set by the bytes that cross the line.
#include <QElapsedTimer>

#include <cstdio>

#include "stm32_sim_rig.h"

namespace {

// The result of one update. The time and the byte counts leave out the connection; a run that
// could not connect has zeros and ok false.
struct Figures {
    double seconds;
    qint64 to_device;
    qint64 to_host;
    bool ok;
};

// A baud of 0 means an unpaced line. The size must be at least 8, because the check at the end
// leaves out the last 8 bytes.
Figures run(unsigned baud, qsizetype size)
{
    test_support::Stm32BootloaderConfig config;
    config.line_baud = baud;
    test_support::Stm32SimRig rig(config);
    if (!rig.updater.ConnectDevice())
        return {0, 0, 0, false};
    QByteArray image(size, Qt::Uninitialized);
    // As 13 is odd, the pattern runs through all 256 byte values before it repeats; index 20 gives
    // 260, stored as 4.
    for (qsizetype i = 0; i < size; ++i)
        image[i] = char(i * 13);
    // Both counters already include the connection, so their values are kept here and subtracted
    // afterwards.
    const qint64 sent_before = rig.sim.bytesReceived();
    const qint64 answered_before = rig.driver.bytesToHost();
    QElapsedTimer timer;
    timer.start();
    const bool ok = rig.updater.Update(
        {reinterpret_cast<const std::byte*>(image.constData()), std::size_t(image.size())}, {});
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    // The last 8 bytes of the image are not compared with the flash; for 131072 bytes the check
    // covers the first 131064.
    return {seconds, rig.sim.bytesReceived() - sent_before, rig.driver.bytesToHost() - answered_before,
            ok && rig.sim.memory(config.flash_start, size - 8) == image.left(size - 8)};
}

}  // namespace

int main()
{
    constexpr qsizetype kSize = 128 * 1024;
    constexpr unsigned kBaud = 460800;
    std::printf("STM32 USART update of %lld bytes (erase, write, trailer)\n", static_cast<long long>(kSize));
    for (const unsigned baud : {0u, kBaud}) {
        const Figures f = run(baud, kSize);
        if (!f.ok) {
            std::printf("  %s: update FAILED\n", baud ? "paced" : "unpaced");
            return 1;
        }
        // With a start bit, 8 data bits, parity and a stop bit, 8E1 takes 11 bits a byte. The
        // 131072 image bytes alone thus need about 3.13 s at 460800 baud. Unpaced there is no
        // floor, and 0 also avoids the division by zero.
        const double floor = baud ? double(f.to_device + f.to_host) * 11 / baud : 0.0;
        std::printf("  %-8s %7.3f s  %8.1f KiB/s  line bytes %lld out, %lld back", baud ? "paced" : "unpaced",
                    f.seconds, double(kSize) / 1024 / f.seconds, static_cast<long long>(f.to_device),
                    static_cast<long long>(f.to_host));
        if (baud)
            std::printf("  floor %.3f s (%.0f%% of the time)", floor, 100 * floor / f.seconds);
        std::printf("\n");
    }
    return 0;
}
