#pragma once

#include <cstddef>
#include <vector>

#include <QList>

// Whether the device whose OTP area this is carries a model id from ids.
// Only the first 512 bytes count; of a shorter area only its whole blocks are
// examined, and nothing past its end is read.
bool checkModelIdInOtp(const std::vector<std::byte>& otp, const QList<unsigned char>& ids);
