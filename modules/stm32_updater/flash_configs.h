#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace stm32_updater {

// Flash layout of a product the USART client can update, keyed by the id that
// Get ID returns. The client uses product_id and page_size; the UART back-end
// bounds the image it loads by the largest flash of the table.
struct FlashConfig {
    std::uint16_t product_id;
    std::size_t count;
    std::size_t page_size;
    std::uint32_t flash_start;
    std::uint32_t flash_end;  // last byte of flash
};

// Searched in this order; the first matching row wins.
inline constexpr std::array<FlashConfig, 3> flash_configs{{
    {0x469, 128, 2048, 0x08000000, 0x0807FFFF},
    {0x479, 128, 2048, 0x08000000, 0x0807FFFF},
    {0x482, 128, 8192, 0x08000000, 0x081FFFFF},
}};

}  // namespace stm32_updater
