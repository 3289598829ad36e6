// Text in other character sets, read into UTF-8 (for web pages that declare
// windows-1256, ISO-8859-6 and the like). Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorvik::charset {

// The bytes read as the named character set, each byte sequence that is not
// valid in it standing for one U+FFFD. Nothing when the name is unknown.
// UTF-8 names take the fast path through text::sanitize_utf8.
std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset_name);

}  // namespace zorvik::charset
