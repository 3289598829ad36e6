/*
 * Makes random identifiers from OpenSSL's RAND_bytes and throws std::runtime_error when that call
 * reports failure. is_file_safe accepts exactly the character set those ids use.
 */
#include "zorvik/platform/ids.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>

namespace zorvik::ids {

std::string uuid4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10. For example, 0xA7 at
  // byte 6 becomes 0x47.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  // Holds 36 characters plus the terminating null that snprintf writes.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // A request for zero bytes skips the random source and yields an empty string.
  if (bytes > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("the system's random source failed");
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  for (const char byte : raw) {
    const auto value = static_cast<unsigned char>(byte);
    // The high nibble comes first, so 0xA3 gives "a3".
    text += DIGITS[value >> 4];
    text += DIGITS[value & 0x0F];
  }
  return text;
}

bool is_file_safe(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

}  // namespace zorvik::ids
