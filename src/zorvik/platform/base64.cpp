#include "zorvik/platform/base64.hpp"

#include <algorithm>
#include <cstdint>

namespace zorvik::text {

std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t index = 0; index < 3; ++index) {
      group = (group << 8) | (index < count ? static_cast<unsigned char>(bytes[at + index]) : 0u);
    }
    for (std::size_t index = 0; index < 4; ++index) {
      out.push_back(index <= count ? ALPHABET[(group >> (18 - 6 * index)) & 0x3F] : '=');
    }
  }
  return out;
}

}  // namespace zorvik::text
