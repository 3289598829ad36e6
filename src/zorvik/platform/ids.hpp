// Random identifiers. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::ids {

// A random version-4 UUID in its 36-character lower-case text form.
std::string uuid4();

// `bytes` bytes from the system's cryptographic random source, as
// lower-case hexadecimal (two characters a byte).
std::string random_hex(std::size_t bytes);

// True for an id that may name a file as it is: 1 to 64 characters, each a
// hexadecimal digit or "-" (the form of uuid4()), so no separator, dot or
// blank can reach a path built from it.
bool is_file_safe(std::string_view id);

}  // namespace zorvik::ids
