/*
 * Separates callers of a firmware update from the engine that talks to the chip. The UART engine
 * refuses Update until ConnectDevice has identified the chip.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

class IFwUpdater {
public:
    enum class State : std::uint32_t {
        Updating = 1,
    };
    virtual ~IFwUpdater() = default;
};

using ProgressCallback = std::function<void(IFwUpdater::State, unsigned)>;

class IStm32Updater : public IFwUpdater {
public:
    ~IStm32Updater() override = default;

    // Writes the image to the engine's default address.
    virtual bool Update(std::span<const std::byte> data, const ProgressCallback& progress) = 0;
    // An engine that overrides only the two-argument form drops the address here and writes to its
    // default one.
    virtual bool Update(std::span<const std::byte> data, const ProgressCallback& progress,
                        unsigned address)
    {
        (void)address;
        return Update(data, progress);
    }
    virtual std::uint32_t GetMcuId() const = 0;
    // Throws quorvel::ExceptionString when the marker write or Go fails.
    virtual void ExitDfu(unsigned go_address, unsigned boot_mode_address) = 0;
    // Empty on failure.
    virtual std::vector<std::byte> GetOtp(unsigned address, unsigned long size) = 0;
    virtual bool ConnectDevice() = 0;
    // The UART engine restores here the line setup saved by ConnectDevice, which a failed connect
    // leaves changed too.
    virtual void DisconnectDevice() = 0;
};
