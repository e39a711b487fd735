#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "dispatcher/dispatcher_interface.h"
#include "dispatcher/listener_cookie.h"
#include "hal/uart/uart_driver.h"
#include "stm32_updater/fixed_spsc_queue.h"
#include "stm32_updater/fixed_vector.h"
#include "stm32_updater/flash_configs.h"
#include "stm32_updater/fw_updater_interface.h"
#include "task/counting_semaphore.h"
#include "time/time.h"

namespace stm32_updater {

// Address frame of the bootloader: the address most significant byte first,
// then the XOR of those four bytes.
constexpr std::array<std::byte, 5> GetAddressBytes(std::uint32_t address) noexcept
{
    const std::array<std::byte, 4> bytes{std::byte(address >> 24), std::byte(address >> 16),
                                         std::byte(address >> 8), std::byte(address)};
    return {bytes[0], bytes[1], bytes[2], bytes[3], bytes[0] ^ bytes[1] ^ bytes[2] ^ bytes[3]};
}

// "PUWF": tells the firmware's boot code that it was started by the updater.
inline constexpr std::array<std::byte, 4> kBootModeMarker{std::byte{0x50}, std::byte{0x55}, std::byte{0x57},
                                                          std::byte{0x46}};
inline constexpr std::uint32_t kDefaultProgrammingAddress = 0x08000000;

// Client of the STM32 system-memory bootloader's USART protocol. Every
// public operation blocks on the caller's thread until the bootloader has
// answered or a time-out has passed; received bytes arrive from the driver's
// own context through a lock-free queue and a semaphore.
class Stm32UartUpdater : public IStm32Updater {
public:
    // The driver, dispatcher and mutex must outlive the engine; all four
    // callbacks must be callable.
    Stm32UartUpdater(
        std::function<void(bool)> reset_line, std::function<void(bool)> boot_line,
        hal::uart::IUartDriver& uart_driver, IDispatcher& dispatcher, std::mutex& update_mutex,
        unsigned char mcu_id, bool mass_erase, std::function<void()> before_line_change = [] {},
        std::function<void()> after_line_change = [] {},
        hal::uart::IUartDriver::Rate rate = hal::uart::IUartDriver::Rate::kBootloaderRate);
    ~Stm32UartUpdater() override;
    Stm32UartUpdater(const Stm32UartUpdater&) = delete;
    Stm32UartUpdater& operator=(const Stm32UartUpdater&) = delete;

    bool Update(std::span<const std::byte> data, const ProgressCallback& progress) override;
    bool Update(std::span<const std::byte> data, const ProgressCallback& progress, unsigned address) override;
    std::uint32_t GetMcuId() const override;
    // Throws quorvel::ExceptionString when the marker write or Go fails.
    void ExitDfu(unsigned go_address, unsigned boot_mode_address) override;
    std::vector<std::byte> GetOtp(unsigned address, unsigned long size) override;
    bool ConnectDevice() override;
    void DisconnectDevice() override;

private:
    struct GetAnswer {
        std::uint8_t version;
        std::uint16_t commands;
    };

    void OnByteReceived(std::byte byte) noexcept;
    bool TakeByte(std::byte& byte, Milliseconds timeout);
    std::span<const std::byte> WaitForData(std::size_t n, Milliseconds timeout);
    std::size_t WaitForNBytesToReceive(Milliseconds timeout);
    bool AckOrNack(std::uint8_t byte, bool nack_teaches_pair);
    bool WaitForDfuAckNack(Milliseconds timeout);
    void WaitForDfuAck(Milliseconds timeout);
    void SendToDfu(const std::span<const std::byte>& data) const;
    void SendCommand(std::uint8_t code) const;

    GetAnswer CmdGet();
    std::uint8_t CmdGetVerRops();
    std::uint16_t CmdGetId();
    std::span<const std::byte> CmdRead(std::uint32_t address, std::size_t n);
    // Progress is reported as a share of `progress_of` bytes (0: of data).
    void CmdWrite(std::uint32_t address, const std::span<const std::byte>& data, std::size_t progress_of = 0);
    void CmdErase(const std::span<const std::byte>& pages);
    void CmdEraseExt(const std::span<const std::uint16_t>& pages);
    void CmdGo(std::uint32_t address);

    void Connect();
    void Synchronise();
    bool DoUpdate(std::span<const std::byte> data, const ProgressCallback& progress, unsigned address);
    void EnterBootloader();
    void LeaveBootloader();
    void SendFailureLog(const char* text);

    std::function<void(bool)> reset_line_;
    std::function<void(bool)> boot_line_;
    hal::uart::IUartDriver& uart_driver_;
    IDispatcher& dispatcher_;  // kept for the embedded targets; unused here
    task::counting_semaphore<1> rx_semaphore_{0};
    std::optional<FlashConfig> flash_config_;
    fixed_spsc_queue<std::byte, 64> rx_queue_;
    fixed_vector<std::byte, 64> rx_buffer_;
    std::uint8_t ack_ = 0;
    std::uint8_t ack_known_ = 0;
    std::uint8_t nack_ = 0;
    std::uint16_t supported_commands_ = 0;
    ProgressCallback progress_;
    std::mutex& update_mutex_;
    std::uint8_t mcu_id_;
    std::function<void()> before_line_change_;
    std::function<void()> after_line_change_;
    bool mass_erase_;
    hal::uart::IUartDriver::Rate rate_;
    const char* command_name_ = "";
    ListenerCookie rx_cookie_;
    hal::uart::UartSetup saved_setup_{};
};

}  // namespace stm32_updater
