// Base64 text of bytes (RFC 4648, standard alphabet, "=" padding).
// Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zorvik::text {

std::string base64(std::string_view bytes);

}  // namespace zorvik::text
