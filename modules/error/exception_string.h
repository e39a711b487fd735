#pragma once

#include <exception>
#include <source_location>

#include "error/fixed_string.h"

namespace quorvel {

inline constexpr std::size_t kErrorTextCapacity = 256;
using ErrorText = fixed_string<kErrorTextCapacity>;

// Appends "<file base name>:<line> " to text.
void AppendSourceLocation(ErrorText& text, const std::source_location& location) noexcept;

// The exception of the embedded modules: "<file base name>:<line> <message>",
// at most 256 characters, kept inside the object.
class ExceptionString : public std::exception {
public:
    ExceptionString(const char* message, const std::source_location& location) noexcept;

    const char* what() const noexcept override;
    const ErrorText& text() const noexcept { return text_; }

private:
    ErrorText text_;
};

}  // namespace quorvel
