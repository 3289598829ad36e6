// Random identifiers. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace zorvik::ids {

// A random version-4 UUID in its 36-character lower-case text form.
std::string uuid4();

// `bytes` bytes from the system's cryptographic random source, as
// lower-case hexadecimal (two characters a byte).
std::string random_hex(std::size_t bytes);

}  // namespace zorvik::ids
