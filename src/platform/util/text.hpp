// Text helpers every module shares: the error texts built from errno, the quoted
// form of a path in messages, and UTF-8 checks and lossy conversion.
#pragma once

#include <string>
#include <string_view>

namespace forklume_lib::platform::util {

// The operating system's message for an error number followed by " (os error N)",
// e.g. "Permission denied (os error 13)".
std::string os_error_text(int errnum);

// The quoted form of a text: enclosed in double quotes; '"', '\\', tab, CR, LF and NUL
// written as \", \\, \t, \r, \n and \0; other non-printable characters as \u{hex}
// (lower-case); bytes that are not valid UTF-8 as \x{hex}.
std::string quoted(std::string_view text);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every maximal invalid subpart replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace forklume_lib::platform::util
