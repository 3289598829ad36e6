/*
 * Builds the argument lists that run a command under cmd or PowerShell, and turns the raw bytes a
 * process prints into UTF-8 text. decode_process_output chooses a decoding from the leading bytes:
 * UTF-16 in either byte order, then UTF-8 with or without a byte order mark, and otherwise the
 * single-byte code page table. decode_output only strips a UTF-8 byte order mark and passes the
 * rest to text::sanitize_utf8.
 */
#include "zorvik/platform/shell.hpp"

#include <array>
#include <cstdint>

#include "zorvik/platform/text.hpp"

namespace zorvik::shell {
namespace {

constexpr std::string_view CMD_PREAMBLE = "chcp 65001>nul & ";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr char32_t REPLACEMENT = 0xFFFD;

// Code page 1256 (Arabic) for the bytes 0x80..0xFF; 0x00..0x7F are ASCII.
constexpr std::array<char16_t, 128> CP1256_HIGH = {
    0x20AC, 0x067E, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0679, 0x2039, 0x0152, 0x0686, 0x0698, 0x0688,
    0x06AF, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x06A9, 0x2122, 0x0691, 0x203A, 0x0153, 0x200C, 0x200D, 0x06BA,
    0x00A0, 0x060C, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x06BE, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x061B, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x061F,
    0x06C1, 0x0621, 0x0622, 0x0623, 0x0624, 0x0625, 0x0626, 0x0627,
    0x0628, 0x0629, 0x062A, 0x062B, 0x062C, 0x062D, 0x062E, 0x062F,
    0x0630, 0x0631, 0x0632, 0x0633, 0x0634, 0x0635, 0x0636, 0x00D7,
    0x0637, 0x0638, 0x0639, 0x063A, 0x0640, 0x0641, 0x0642, 0x0643,
    0x00E0, 0x0644, 0x00E2, 0x0645, 0x0646, 0x0647, 0x0648, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x0649, 0x064A, 0x00EE, 0x00EF,
    0x064B, 0x064C, 0x064D, 0x064E, 0x00F4, 0x064F, 0x0650, 0x00F7,
    0x0651, 0x00F9, 0x0652, 0x00FB, 0x00FC, 0x200E, 0x200F, 0x06D2,
};

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-16 after its byte order mark; a lone surrogate and a trailing odd
// byte each become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
  // Combines two bytes into one 16-bit unit in the requested byte order. Callers check that index
  // + 1 is in range before calling it.
  const auto unit_at = [&](std::size_t index) -> char32_t {
    const auto first = static_cast<unsigned char>(bytes[index]);
    const auto second = static_cast<unsigned char>(bytes[index + 1]);
    return little_endian ? (char32_t(second) << 8 | first) : (char32_t(first) << 8 | second);
  };
  std::string out;
  std::size_t index = 0;
  while (index + 1 < bytes.size()) {
    const char32_t unit = unit_at(index);
    index += 2;
    // A high surrogate followed by a low one forms a single code point. For example, D83D DE00
    // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (is_high_surrogate(unit) && index + 1 < bytes.size() && is_low_surrogate(unit_at(index))) {
      text::append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (unit_at(index) - 0xDC00));
      index += 2;
      continue;
    }
    const bool lone = is_high_surrogate(unit) || is_low_surrogate(unit);
    text::append_code_point(out, lone ? REPLACEMENT : unit);
  }
  // A byte is left over only when the byte count is odd.
  if (index < bytes.size()) text::append_code_point(out, REPLACEMENT);
  return out;
}

std::string decode_cp1256(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    if (value < 0x80) {
      out.push_back(byte);
      continue;
    }
    // Bytes 0x80 through 0xFF index the table from zero, so byte 0x80 reads entry 0.
    text::append_code_point(out, CP1256_HIGH[value - 0x80]);
  }
  return out;
}

std::string_view without_byte_order_mark(std::string_view bytes) {
  if (bytes.starts_with(BYTE_ORDER_MARK)) bytes.remove_prefix(BYTE_ORDER_MARK.size());
  return bytes;
}

}  // namespace

// Any value other than Cmd is named "powershell".
std::string_view shell_name(Shell shell) { return shell == Shell::Cmd ? "cmd" : "powershell"; }

// The comparison is exact, so the caller must fold case first; an unfolded "CMD" gives nothing.
std::optional<Shell> parse_shell(std::string_view folded_name) {
  if (folded_name == "cmd") return Shell::Cmd;
  if (folded_name == "powershell") return Shell::PowerShell;
  return std::nullopt;
}

std::vector<std::string> windows_arguments(Shell shell, std::string_view command) {
  // The preamble and the command are passed together as the single last argument, after /c.
  if (shell == Shell::Cmd) return {"cmd.exe", "/d", "/s", "/c", std::string(CMD_PREAMBLE) + std::string(command)};
  return {"powershell.exe", "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
          std::string(POWERSHELL_PREAMBLE) + std::string(command)};
}

std::string decode_process_output(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), false);
  const std::string_view body = without_byte_order_mark(bytes);
  // Validity is tested on the bytes without the byte order mark, and valid text is returned with
  // the mark removed.
  if (text::is_valid_utf8(body)) return std::string(body);
  // This fallback decodes the original bytes, including a byte order mark if one is present.
  return decode_cp1256(bytes);
}

std::string decode_output(std::string_view bytes) { return text::sanitize_utf8(without_byte_order_mark(bytes)); }

}  // namespace zorvik::shell
