// A stand-in for dfu-util 0.11 talking to an STM32 system bootloader in DFU
// mode, for tests that have no device. It writes what dfu-util writes on a
// pipe and ends the way the test asks for.
//
// Command lines understood (as dfu-util takes them; "-a0" and "-a 0" alike):
//   -l [-a N]                    list the devices ("Found DFU: ..." lines)
//   -d V:P -a N -s ADDR... -D F  download file F
//   -d V:P -a N -s ADDR:SIZE -U F
//                                upload SIZE bytes into the new file F, which
//                                must not exist yet (dfu-util creates it
//                                exclusively: exit 73 otherwise)
//
// Controls, all environment variables, all optional:
//   FAKE_DFU_UTIL_LOG       file to which every run appends one line: its
//                           arguments separated by tabs (a tab, a line break
//                           and a backslash inside an argument are written as
//                           \t, \n and \\)
//   FAKE_DFU_UTIL_DEVICES   -l: the attached devices, separated by blanks, each
//                           "vvvv:pppp" or "vvvv:pppp=SERIAL"; each is listed
//                           with the four alternate settings of the STM32
//                           bootloader (only alt N when -a N is given)
//   FAKE_DFU_UTIL_LISTING   -l: a file whose text is printed as it stands after
//                           the devices' lines (for listings no device gives)
//   FAKE_DFU_UTIL_OTP       -U: a file holding the device's memory from the
//                           start address on; its first SIZE bytes are uploaded
//                           (all of it when shorter). Unset: SIZE bytes 0xFF.
//   FAKE_DFU_UTIL_END       how a run ends (default ok):
//                             ok           success, exit 0
//                             leave-error  download: success, then the status
//                                          error that devices give after the
//                                          leave request, exit 74
//                             error        download: an error at STOP_AT, exit 74
//                             nodevice     "No DFU capable USB device available",
//                                          exit 74 (-l: an empty listing, exit 0)
//                             crash        killed by SIGSEGV (download: at STOP_AT;
//                                          upload: before the file; -l: after the
//                                          listing)
//                             hang         stops there and waits for ever
//   FAKE_DFU_UTIL_LIST_END, FAKE_DFU_UTIL_UPLOAD_END, FAKE_DFU_UTIL_DOWNLOAD_END
//                           the same, for one kind of run only (these win)
//   FAKE_DFU_UTIL_STOP_AT   download: the percentage at which error, crash or
//                           hang strike (default 50)
//   FAKE_DFU_UTIL_ERASE_MS  download: how long the erase takes (default 0)
//   FAKE_DFU_UTIL_STEPS     download: progress updates of the download bar
//                           (default 10; 0 prints no download bar at all)
//   FAKE_DFU_UTIL_STEP_MS   download: pause after each update (default 0)
//   FAKE_DFU_UTIL_EXIT_MS   pause before the run ends (default 0)
//   FAKE_DFU_UTIL_FLASH     download: a file that holds the image as the
//                           device keeps it once the download is complete
//   FAKE_DFU_UTIL_TERM      "ignore": SIGTERM does not end the run (as a
//                           program stuck in the kernel would not end)

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;
constexpr int kExitCantCreate = 73;
constexpr int kExitIoError = 74;

std::string env(const char* name, const char* fallback = "")
{
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

int envInt(const char* name, int fallback)
{
    const std::string value = env(name);
    return value.empty() ? fallback : std::atoi(value.c_str());
}

void sleepMs(int ms)
{
    if (ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One write per piece, so that a reader on a pipe sees each update whole.
void out(const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

void err(const std::string& text)
{
    const std::string line = "dfu-util: " + text + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

[[noreturn]] void hang()
{
    for (;;)
        ::pause();
}

[[noreturn]] void crash()
{
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    std::abort();
}

void logArguments(int argc, char** argv)
{
    const std::string path = env("FAKE_DFU_UTIL_LOG");
    if (path.empty())
        return;
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            line += '\t';
        for (const char* c = argv[i]; *c; ++c) {
            switch (*c) {
            case '\t': line += "\\t"; break;
            case '\n': line += "\\n"; break;
            case '\\': line += "\\\\"; break;
            default: line += *c;
            }
        }
    }
    line += '\n';
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string endOf(const char* kind)
{
    const std::string own = env(kind);
    return own.empty() ? env("FAKE_DFU_UTIL_END", "ok") : own;
}

std::string progressBar(const char* desc, unsigned long long done, unsigned long long total)
{
    constexpr int kWidth = 25;
    const unsigned long long percent = total ? done * 100 / total : 100;
    const unsigned long long filled = total ? done * kWidth / total : kWidth;
    std::string bar = std::string("\r") + desc + "\t[";
    for (int i = 0; i < kWidth; ++i)
        bar += (unsigned long long)i < filled ? '=' : ' ';
    char figures[48];
    std::snprintf(figures, sizeof figures, "] %3llu%%%12llu bytes", percent, done);
    return bar + figures;
}

std::string opening(const std::string& device, int alt)
{
    return "Opening DFU capable USB device...\n"
           "Device ID " + (device.empty() ? std::string("0483:df11") : device) + "\n"
           "Device DFU version 011a\n"
           "Claiming USB DFU Interface...\n"
           "Setting Alternate Interface #" + std::to_string(alt) + " ...\n"
           "Determining device status...\n"
           "DFU state(2) = dfuIDLE, status(0) = No error condition is present\n"
           "DFU mode device DFU version 011a\n"
           "Device returned transfer size 2048\n";
}

int list(int alt_filter)
{
    const std::string end = endOf("FAKE_DFU_UTIL_LIST_END");
    if (end == "nodevice")
        return 0;
    static const char* const kAltNames[] = {
        "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
        "@Option Bytes  /0x1FFFC000/01*016 e",
        "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
        "@Device Feature/0xFFFF0000/01*004 e",
    };
    std::istringstream devices(env("FAKE_DFU_UTIL_DEVICES"));
    std::string device;
    int number = 0;
    while (devices >> device) {
        ++number;
        std::string serial = "3276365F3331";
        if (const auto eq = device.find('='); eq != std::string::npos) {
            serial = device.substr(eq + 1);
            device.resize(eq);
        }
        // dfu-util lists the alternate settings last to first.
        for (int alt = 3; alt >= 0; --alt) {
            if (alt_filter >= 0 && alt != alt_filter)
                continue;
            out("Found DFU: [" + device + "] ver=0200, devnum=" + std::to_string(number + 10) +
                ", cfg=1, intf=0, path=\"1-" + std::to_string(number) + "\", alt=" + std::to_string(alt) +
                ", name=\"" + kAltNames[alt] + "\", serial=\"" + serial + "\"\n");
        }
    }
    if (const std::string listing = env("FAKE_DFU_UTIL_LISTING"); !listing.empty()) {
        std::ifstream file(listing, std::ios::binary);
        out(std::string(std::istreambuf_iterator<char>(file), {}));
    }
    if (end == "hang")
        hang();
    if (end == "crash")
        crash();
    sleepMs(envInt("FAKE_DFU_UTIL_EXIT_MS", 0));
    return 0;
}

int upload(const std::string& device, int alt, const std::string& range, const std::string& path)
{
    const std::string end = endOf("FAKE_DFU_UTIL_UPLOAD_END");
    if (end == "nodevice") {
        err("No DFU capable USB device available");
        return kExitIoError;
    }
    out(opening(device, alt));
    if (end == "hang")
        hang();
    if (end == "crash")
        crash();

    const auto colon = range.find(':');
    const unsigned long size = colon == std::string::npos ? 0 : std::strtoul(range.c_str() + colon + 1, nullptr, 0);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0666);
    if (fd < 0) {
        err("Cannot open file " + path + " for writing: " + std::strerror(errno));
        return kExitCantCreate;
    }
    std::string area;
    if (const std::string source = env("FAKE_DFU_UTIL_OTP"); !source.empty()) {
        std::ifstream file(source, std::ios::binary);
        area.assign(std::istreambuf_iterator<char>(file), {});
        if (area.size() > size)
            area.resize(size);
    } else {
        area.assign(size, '\xff');
    }
    [[maybe_unused]] const ssize_t n = ::write(fd, area.data(), area.size());
    ::close(fd);
    out(progressBar("Upload", area.size(), area.size()) + "\nUpload done.\n");
    sleepMs(envInt("FAKE_DFU_UTIL_EXIT_MS", 0));
    return 0;
}

int download(const std::string& device, int alt, const std::string& address, const std::string& path)
{
    std::ifstream image(path, std::ios::binary | std::ios::ate);
    if (!image) {
        err("Could not open file " + path + " for reading: No such file or directory");
        return kExitNoInput;
    }
    const unsigned long long size = (unsigned long long)image.tellg();
    err("Warning: Invalid DFU suffix signature");
    err("A valid DFU suffix will be required in a future dfu-util release");

    const std::string end = endOf("FAKE_DFU_UTIL_DOWNLOAD_END");
    if (end == "nodevice") {
        err("No DFU capable USB device available");
        return kExitIoError;
    }
    const int stop_at = envInt("FAKE_DFU_UTIL_STOP_AT", 50);
    const int steps = envInt("FAKE_DFU_UTIL_STEPS", 10);
    const int step_ms = envInt("FAKE_DFU_UTIL_STEP_MS", 0);
    const int erase_ms = envInt("FAKE_DFU_UTIL_ERASE_MS", 0);

    out(opening(device, alt));
    out("DfuSe interface name: \"Internal Flash  \"\n");
    const unsigned long start = std::strtoul(address.c_str(), nullptr, 0);
    char element[96];
    std::snprintf(element, sizeof element, "Downloading element to address = 0x%08lx, size = %llu\n", start, size);
    out(element);

    constexpr int kEraseSteps = 4;
    for (int i = 1; i <= kEraseSteps; ++i) {
        out(progressBar("Erase   ", size * i / kEraseSteps, size));
        sleepMs(erase_ms / kEraseSteps);
    }
    out("\nErase    done.\n");

    const bool strikes = end == "error" || end == "crash" || end == "hang";
    auto strike = [&]() {
        if (end == "hang")
            hang();
        if (end == "crash")
            crash();
        out("\n");
        err("Error during download get_status");
        return kExitIoError;
    };
    for (int i = 0; i <= steps && steps > 0; ++i) {
        const int percent = i * 100 / steps;
        if (strikes && percent >= stop_at)
            return strike();
        out(progressBar("Download", size * i / steps, size));
        if (i < steps)
            sleepMs(step_ms);
    }
    if (strikes)
        return strike();
    if (const std::string flash = env("FAKE_DFU_UTIL_FLASH"); !flash.empty()) {
        image.seekg(0);
        std::ofstream(flash, std::ios::binary | std::ios::trunc) << image.rdbuf();
    }
    out("\nDownload done.\nFile downloaded successfully\n");
    if (address.find(":leave") != std::string::npos)
        out("Submitting leave request...\nTransitioning to dfuMANIFEST state\n");
    sleepMs(envInt("FAKE_DFU_UTIL_EXIT_MS", 0));
    if (end == "leave-error") {
        err("Error during download get_status");
        return kExitIoError;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (env("FAKE_DFU_UTIL_TERM") == "ignore")
        std::signal(SIGTERM, SIG_IGN);
    logArguments(argc, argv);
    out("dfu-util 0.11\n\n");

    bool listing = false;
    int alt = -1;
    std::string device, address, download_path, upload_path;
    int option;
    while ((option = ::getopt(argc, argv, "la:d:s:D:U:")) != -1) {
        switch (option) {
        case 'l': listing = true; break;
        case 'a': alt = std::atoi(optarg); break;
        case 'd': device = optarg; break;
        case 's': address = optarg; break;
        case 'D': download_path = optarg; break;
        case 'U': upload_path = optarg; break;
        default: return kExitUsage;
        }
    }
    if (listing)
        return list(alt);
    if (!download_path.empty())
        return download(device, alt, address, download_path);
    if (!upload_path.empty())
        return upload(device, alt, address, upload_path);
    err("You need to specify one of -D or -U");
    return kExitUsage;
}
