/*
 * Assembles an error text in place, location first, then message and newline; the chaining
 * constructor delegates to the first one and appends the cause.
 */
#include "error/error_message.h"

namespace quorvel {

ErrorMessage::ErrorMessage(const char* message, const std::source_location& location) noexcept
{
    AppendSourceLocation(*this, location);
    append(message);
    append('\n');
}

ErrorMessage::ErrorMessage(std::string_view message, const std::source_location& location) noexcept
{
    AppendSourceLocation(*this, location);
    append(message);
    append('\n');
}

ErrorMessage::ErrorMessage(const ErrorText& message, const ErrorMessage& inner,
                           const std::source_location& location) noexcept
    : ErrorMessage(message.c_str(), location)
{
    append("  <- ");
    // An inner text that was not cut already ends in a newline, so none is added here.
    append(static_cast<const ErrorText&>(inner));
}

}  // namespace quorvel
