#pragma once

#include <source_location>
#include <string_view>

#include "error/exception_string.h"

namespace quorvel {

// An error text as a value: "<file base name>:<line> <message>\n", optionally
// followed by "  <- " and the text of the message that caused it.
class ErrorMessage : public ErrorText {
public:
    ErrorMessage(const char* message, const std::source_location& location) noexcept;
    ErrorMessage(std::string_view message, const std::source_location& location) noexcept;
    ErrorMessage(const ErrorText& message, const ErrorMessage& inner,
                 const std::source_location& location) noexcept;
};

}  // namespace quorvel
