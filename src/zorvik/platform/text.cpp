/*
 * Implements the code-point text rules on UTF-8 strings: a hand-written decoder reads one code
 * point at a time, turning each malformed byte into U+FFFD while consuming only that byte, and
 * every length, cut, trim and white-space function counts through it. Encoding goes back through
 * append_code_point, which also replaces surrogates and out-of-range values. Case folding and NFC
 * go to utf8proc after the input is sanitised, and lower-casing asks utf8proc per code point. No
 * state is shared between calls.
 */
#include "zorvik/platform/text.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace zorvik::text {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point starting at `pos`; advances `pos`. A malformed or
// truncated sequence yields U+FFFD and consumes exactly one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // An unsigned view, so that lead bytes from 0x80 up compare as intended rather than as negative
  // chars.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char lead = bytes[pos];
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int extra = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start two-, three- and four-byte forms; `minimum`
  // is the smallest value each form may carry. Stray continuation bytes and F8..FF fall to the
  // else branch.
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return REPLACEMENT;
  }
  // The sequence needs `extra` bytes after `pos`; a lone "\xC3" at the end (0 + 1 >= 1) is
  // truncated and becomes one U+FFFD.
  if (pos + extra >= text.size()) {
    ++pos;
    return REPLACEMENT;
  }
  for (int i = 1; i <= extra; ++i) {
    const unsigned char next = bytes[pos + i];
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return REPLACEMENT;
    }
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, values above U+10FFFF and surrogates are refused. Example: C0 80 assembles 0,
  // below the minimum 0x80, so C0 yields U+FFFD and the next call reads 80 alone as a second
  // U+FFFD.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++pos;
    return REPLACEMENT;
  }
  pos += extra + 1;
  return value;
}

// Byte offset after the first `count` code points.
std::size_t byte_offset(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) next_code_point(text, pos);
  return pos;
}

struct FreeDeleter {
  void operator()(void* pointer) const { std::free(pointer); }
};

// The input is sanitised first, so utf8proc sees only valid UTF-8; on an error result the
// sanitised text comes back unmapped.
std::string utf8proc_transform(std::string_view text, int options) {
  const std::string clean = sanitize_utf8(text);
  utf8proc_uint8_t* output = nullptr;
  const auto size = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                                 static_cast<utf8proc_ssize_t>(clean.size()), &output,
                                 static_cast<utf8proc_option_t>(options));
  // Taken into the owner before the size check, so the buffer utf8proc_map allocated is freed with
  // free on both return paths.
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(output);
  if (size < 0) return clean;
  return std::string(reinterpret_cast<const char*>(output), static_cast<std::size_t>(size));
}

}  // namespace

std::size_t length(std::string_view text) {
  std::size_t count = 0;
  // Each bad byte counts as one code point: "a\xFFb" has length 3.
  for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
  return count;
}

std::string cut(std::string_view text, std::size_t count) {
  return std::string(text.substr(0, byte_offset(text, count)));
}

// Returns the original bytes, bad ones unreplaced. Example: "héllo" with count 2 has total 5,
// skips 3 code points to byte offset 4, and returns "lo".
std::string tail(std::string_view text, std::size_t count) {
  const std::size_t total = length(text);
  if (count >= total) return std::string(text);
  return std::string(text.substr(byte_offset(text, total - count)));
}

// A start beyond the length puts `begin` at the end, so the result is empty; the count is measured
// within the rest, not from the text's start.
std::string substring(std::string_view text, std::size_t start, std::size_t count) {
  const std::size_t begin = byte_offset(text, start);
  const std::string_view rest = text.substr(begin);
  return std::string(rest.substr(0, byte_offset(rest, count)));
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound, since every code point takes at least one byte.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
  return out;
}

void append_code_point(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF become U+FFFD, so the output is always valid UTF-8.
  // Example: U+00E9 is below 0x800 and gives 0xC0|3 = C3 and 0x80|0x29 = A9.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_code_point(out, cp);
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t before = pos;
    const char32_t cp = next_code_point(text, pos);
    // A genuine U+FFFD in the input is three bytes long; a replacement for a
    // bad byte consumed one.
    if (cp == REPLACEMENT && pos - before != 3) return false;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  // Valid text is copied unchanged; otherwise the decode and encode round trip writes EF BF BD for
  // each bad byte.
  if (is_valid_utf8(text)) return std::string(text);
  return encode(decode(text));
}

// The listed values plus U+2000..U+200A; U+200B, a zero-width space, is outside the range and not
// counted.
bool is_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// NAMES follows the order of utf8proc's category enumeration, whose first entry is the unassigned
// category; any result outside the table also reads as "Cn".
std::string_view general_category(char32_t cp) {
  static constexpr std::string_view NAMES[] = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps",
      "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co"};
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  if (category < 0 || static_cast<std::size_t>(category) >= std::size(NAMES)) return "Cn";
  return NAMES[category];
}

std::string fold_case(std::string_view text) {
  return utf8proc_transform(text, UTF8PROC_CASEFOLD);
}

// A one-to-one mapping per code point, so no lower-case form that needs several code points is
// produced; bad bytes come out as U+FFFD.
std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    append_code_point(out, static_cast<char32_t>(utf8proc_tolower(
                               static_cast<utf8proc_int32_t>(next_code_point(text, pos)))));
  }
  return out;
}

std::string normalize_nfc(std::string_view text) {
  // Canonical composition without compatibility mappings, which is NFC.
  return utf8proc_transform(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

// Works on decoded code points and re-encodes, so a bad byte anywhere in the text, not only at the
// ends, comes out as U+FFFD.
std::string trim(std::string_view text) {
  const std::u32string points = decode(text);
  std::size_t begin = 0;
  std::size_t end = points.size();
  while (begin < end && is_space(points[begin])) ++begin;
  while (end > begin && is_space(points[end - 1])) --end;
  return encode(std::u32string_view(points).substr(begin, end - begin));
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next_code_point(text, pos);
    if (is_space(cp)) {
      // Set only once something has been written, so leading white space is dropped; trailing
      // white space leaves it set with nothing after it. Example: "\t a  b \n" gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    append_code_point(out, cp);
  }
  return out;
}

// Byte-wise comparisons, with no normalisation or case folding.
bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace zorvik::text
