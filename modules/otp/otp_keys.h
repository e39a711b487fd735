#pragma once

#include <cstdint>

namespace otp {

// Record keys of the devices' OTP memory.
inline constexpr std::uint32_t kOtpKeyModelId = 0x01234711;
inline constexpr std::uint32_t kOtpKeySerialNumber = 0x3CA6A4AF;

}  // namespace otp
