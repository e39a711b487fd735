#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

#include "otp/otp_keys.h"
#include "otp_area.h"
#include "pseudo_terminal.h"
#include "smp_device_simulator.h"
#include "stm32_bootloader_sim.h"

namespace test_support {

// A device in its STM32 bootloader on a pseudo-terminal, with a model id in
// its OTP area at the simulator's OTP address.
struct Stm32UartDevice {
    explicit Stm32UartDevice(std::uint8_t model_id, const Stm32BootloaderConfig& config = {}) : sim(config)
    {
        sim.setMemory(config.otp_start, otpAreaWithModelId(model_id, config.otp_size));
        sim.start(pty);
    }
    ~Stm32UartDevice() { sim.stop(); }
    QString portName() const { return pty.slaveName(); }

    PseudoTerminal pty;  // outlives the simulator's thread
    Stm32BootloaderSim sim;
};

// A device in MCUboot serial recovery on a pseudo-terminal, with a model-id
// record.
struct McubootDevice {
    explicit McubootDevice(std::uint8_t model_id)
    {
        sim.setOtpRecord(otp::kOtpKeyModelId, QByteArray(1, char(model_id)));
        sim.start();
    }
    QString portName() const { return sim.portName(); }

    SmpDeviceSimulator sim;
};

// config.ini of an installation for the devices above: the image "fw.bin",
// the simulators' memory layout, the devices listed as 10c4:ea60, models 7
// and 12 accepted.
inline QByteArray uartConfig()
{
    return "interface=uart\n"
           "firmware_filename=fw.bin\n"
           "programming_address=0x08000000\n"
           "start_address=0x08000000\n"
           "boot_mode_address=0x20000100\n"
           "otp_address=0x1FFF7000\n"
           "otp_size=1024\n"
           "fw_target_type=customer\n"
           "product_list=Quorvel Sensor:10c4:ea60\n"
           "device_id_list=7, 12\n";
}
inline QByteArray mcubootConfig()
{
    return "interface=mcuboot_serial\n"
           "firmware_filename=fw.bin\n"
           "fw_target_type=customer\n"
           "product_list=Quorvel Sensor:10c4:ea60\n"
           "device_id_list=7, 12\n";
}

// The same for a device in DFU mode behind dfu-util (0483:df11), its OTP
// area as otpAreaWithModelId() makes it.
inline QByteArray usbConfig()
{
    return "interface=usb\n"
           "firmware_filename=fw.bin\n"
           "programming_address=0x08000000\n"
           "otp_address=0x1FFF7000\n"
           "otp_size=1024\n"
           "fw_target_type=customer\n"
           "product_list=Quorvel Sensor:0483:df11\n"
           "device_id_list=7, 12\n";
}

// Bytes that differ from their neighbours, so a misplaced block shows.
inline QByteArray patternImage(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + i / 251 + 17) % 256);
    return bytes;
}

}  // namespace test_support
