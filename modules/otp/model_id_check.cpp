#include "otp/model_id_check.h"

#include <algorithm>
#include <array>

#include "otp/otp_handler.h"

bool checkModelIdInOtp(const std::vector<std::byte>& otp, const QList<unsigned char>& ids)
{
    using Handler = otp::DeviceOtpHandler;
    if (otp.empty()) {
        return false;
    }
    // Blocks missing from a short read look erased: no record can be found in
    // them, and no byte is taken from beyond the data that was read.
    std::array<std::byte, Handler::kAreaSize> area;
    area.fill(otp::impl::kErased);
    const std::size_t whole = std::min(otp.size(), area.size()) / Handler::kBlockSize * Handler::kBlockSize;
    std::copy_n(otp.begin(), whole, area.begin());

    const Handler handler(area, [](Handler::Block, std::uint8_t) -> std::uint32_t { return 0; });
    const auto model_id = handler.ReadByte(otp::kOtpKeyModelId);
    if (!model_id) {
        return false;
    }
    return ids.contains(*model_id);
}
