#include <errno.h>
#include <iconv.h>

#include <memory>

#include "zorvik/platform/charset.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik::charset {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

struct IconvDeleter {
  using pointer = iconv_t;
  void operator()(iconv_t handle) const { iconv_close(handle); }
};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_utf8_name(std::string_view name) {
  const std::string lower = lower_ascii(name);
  return lower == "utf-8" || lower == "utf8" || lower == "unicode-1-1-utf-8";
}

// iconv takes any name the C library knows, including option suffixes such
// as "//TRANSLIT"; a name from a web page must be a plain label.
bool is_plain_label(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_' || c == '.' || c == ':';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset_name) {
  if (is_utf8_name(charset_name)) return text::sanitize_utf8(bytes);
  if (!is_plain_label(charset_name)) return std::nullopt;
  const std::string name(charset_name);
  iconv_t raw = iconv_open("UTF-8", name.c_str());
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, IconvDeleter> converter(raw);

  std::string out;
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buffer[4096];
  while (in_left > 0) {
    char* out_pointer = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t done = iconv(raw, &in, &in_left, &out_pointer, &out_left);
    out.append(buffer, sizeof buffer - out_left);
    if (done != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement character, then go on
    // with the next byte.
    out.append(REPLACEMENT);
    ++in;
    --in_left;
    iconv(raw, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace zorvik::charset
