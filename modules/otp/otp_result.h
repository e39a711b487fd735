/*
 * Returns the outcome of a record store call without exceptions: a success, with its value if
 * there is one, or an OtpError. Test for success first, because error() on a success still yields
 * kOtpNotFound, which is zero.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace otp {

// Error code of the record store's results.
enum OtpError : std::uint32_t {
    kOtpNotFound = 0,
    kOtpValueMismatch = 1,
    kOtpUnexpectedValue = 2,
    kOtpNoSpace = 4,
    kOtpInvalidListItem = 5,
    // Or-ed with the low 19 bits of the block writer's own code.
    kOtpWriteFailed = 0x80000,
};

constexpr OtpError WriteFailed(std::uint32_t writer_code) noexcept
{
    // The mask keeps the writer's code clear of the flag bit: 0x100005 becomes 0x80005, and code 0
    // gives 0x80000, still distinct from kOtpNotFound.
    return static_cast<OtpError>(kOtpWriteFailed | (writer_code & 0x7FFFFu));
}

// Either a value or an OtpError.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(OtpError error) : error_(error) {}

    bool has_value() const noexcept { return value_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    const T& value() const { return value_.value(); }
    // Unlike value(), which throws std::bad_optional_access on an error, this and operator-> need
    // success checked beforehand.
    const T& operator*() const { return *value_; }
    const T* operator->() const { return &*value_; }
    OtpError error() const noexcept { return error_; }

private:
    std::optional<T> value_;
    OtpError error_ = kOtpNotFound;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(OtpError error) : ok_(false), error_(error) {}

    bool has_value() const noexcept { return ok_; }
    explicit operator bool() const noexcept { return ok_; }
    OtpError error() const noexcept { return error_; }

private:
    bool ok_ = true;
    OtpError error_ = kOtpNotFound;
};

}  // namespace otp
