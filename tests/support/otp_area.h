#pragma once

#include <QByteArray>

#include <cstdint>

namespace test_support {

// A device's OTP area as the factory leaves it: erased, with the model id
// record (and a serial number) written through the record store, followed by
// erased bytes up to `size`. Empty, with a warning, should the record store
// refuse a record.
QByteArray otpAreaWithModelId(std::uint8_t model_id, qsizetype size = 1024);
QByteArray erasedOtpArea(qsizetype size = 1024);

}  // namespace test_support
