/*
 * Builds OTP memory images for tests, either erased to 0xFF or holding records laid out by the
 * real record store, so that readers meet its true format.
 */
#include "otp_area.h"

#include <QtGlobal>

#include <algorithm>
#include <array>

#include "otp/otp_handler.h"
#include "otp/otp_keys.h"

namespace test_support {

QByteArray erasedOtpArea(qsizetype size)
{
    return QByteArray(size, char(0xFF));
}

QByteArray otpAreaWithModelId(std::uint8_t model_id, qsizetype size)
{
    using Handler = otp::DeviceOtpHandler;
    std::array<std::byte, Handler::kAreaSize> area;
    area.fill(std::byte{0xFF});
    // The store writes whole blocks through this callback; block 2 lands at 2 * kBlockSize.
    Handler handler(area, [&area](Handler::Block block, std::uint8_t index) -> std::uint32_t {
        std::copy(block.begin(), block.end(), area.begin() + std::size_t(index) * Handler::kBlockSize);
        return 0;
    });
    // A refused record would leave an area that merely looks like a device's.
    if (!handler.WriteString(otp::kOtpKeySerialNumber, "SN-000123") || !handler.WriteByte(otp::kOtpKeyModelId, model_id)) {
        qWarning("otpAreaWithModelId: the record store refused a record");
        return {};
    }

    QByteArray bytes = erasedOtpArea(size);
    // A smaller size cuts the area short; a larger one leaves the rest at 0xFF.
    const qsizetype n = std::min<qsizetype>(size, qsizetype(area.size()));
    std::copy_n(reinterpret_cast<const char*>(area.data()), n, bytes.begin());
    return bytes;
}

}  // namespace test_support
