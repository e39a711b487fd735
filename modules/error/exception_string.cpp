/*
 * Puts the source position in front of error texts and implements the exception that carries such
 * a text.
 */
#include "error/exception_string.h"

#include <charconv>
#include <string_view>

namespace quorvel {

void AppendSourceLocation(ErrorText& text, const std::source_location& location) noexcept
{
    const char* file = location.file_name();
    std::string_view name = file != nullptr ? std::string_view(file) : std::string_view();
    // A name such as src/uart/port.cpp is reduced to port.cpp; one without a slash stays whole.
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    text.append(name);
    text.append(':');
    char digits[16];
    // to_chars writes no terminator, so the length comes from its end pointer. Sixteen characters
    // hold any 32-bit line number.
    const auto end = std::to_chars(digits, digits + sizeof digits, location.line()).ptr;
    text.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    text.append(' ');
}

ExceptionString::ExceptionString(const char* message, const std::source_location& location) noexcept
{
    AppendSourceLocation(text_, location);
    text_.append(message);
}

const char* ExceptionString::what() const noexcept
{
    return text_.c_str();
}

}  // namespace quorvel
