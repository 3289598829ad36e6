/*
 * Maps a request path to a regular file under the page root and names its content type. A path is
 * cut at its query or fragment, percent-decoded once, checked to hold only plain names, then
 * resolved through links with canonical and kept only if it still lies below the resolved root.
 */
#include "zorvik/desktop/page_files.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;

// One hexadecimal digit of either case, or -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes once; nothing for a broken escape or a NUL byte.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // An escape needs two more characters: "%4" at the end is refused, while "%41" decodes to
      // one byte.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // The decoded byte is checked below like a literal one, so "%00" is refused as surely as a
      // raw NUL.
      c = static_cast<char>(high * 16 + low);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    decoded.push_back(c);
  }
  return decoded;
}

// A relative path of plain names: no empty segment, no backslash, and no
// segment that starts with a dot ("." and ".." among them).
bool is_plain_relative(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  // Using <= lets the segment after the last slash be checked too, so "a/" yields a final empty
  // segment and is refused.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment.front() == '.') return false;
    start = end + 1;
  }
  return true;
}

bool is_inside(const stdfs::path& root, const stdfs::path& file) {
  // True only when every component of root starts file and file has more after it: root "/r/ui"
  // holds "/r/ui/x" but neither "/r/ui" itself nor "/r/uix".
  const auto [root_end, file_at] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return root_end == root.end() && file_at != file.end();
}

}  // namespace

std::optional<stdfs::path> page_file(const stdfs::path& root, std::string_view path) {
  // Cut before decoding, so an encoded "%3F" stays part of the file name.
  const auto query = path.find_first_of("?#");
  if (query != std::string_view::npos) path = path.substr(0, query);
  auto decoded = percent_decoded(path);
  if (!decoded) return std::nullopt;
  std::string relative = *decoded;
  // An empty path and "/" both mean the index page.
  if (relative.empty() || relative == "/") relative = "/index.html";
  if (relative.front() != '/') return std::nullopt;
  relative.erase(0, 1);
  if (!is_plain_relative(relative)) return std::nullopt;
  std::error_code error;
  const stdfs::path canonical_root = stdfs::canonical(root, error);
  if (error) return std::nullopt;
  // Canonical resolves links and fails on a missing file, so a link leading out of the root fails
  // is_inside afterwards.
  const stdfs::path file = stdfs::canonical(canonical_root / relative, error);
  if (error || !is_inside(canonical_root, file) || !stdfs::is_regular_file(file, error)) return std::nullopt;
  return file;
}

std::string page_content_type(const stdfs::path& file) {
  static constexpr std::array<std::pair<const char*, const char*>, 17> TYPES{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/plain; charset=utf-8"},
  }};
  // Lower-cased before matching, so "APP.JS" is served as JavaScript; no extension or an unlisted
  // one falls through to octet-stream.
  std::string extension = file.extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : TYPES) {
    if (extension == suffix) return type;
  }
  return "application/octet-stream";
}

}  // namespace zorvik
