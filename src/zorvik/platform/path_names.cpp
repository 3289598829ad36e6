#include "zorvik/platform/path_names.hpp"

#include <cctype>
#include <string>

#include "zorvik/platform/text.hpp"

namespace zorvik::path_names {

namespace {

// Code points that macOS file names ignore when comparing.
bool is_ignorable(char32_t code_point) {
  return (code_point >= 0x200C && code_point <= 0x200F) || (code_point >= 0x202A && code_point <= 0x202E) ||
         (code_point >= 0x206A && code_point <= 0x206F) || code_point == 0xFEFF;
}

// The segment as Windows and macOS compare it: ignorable code points gone,
// everything from a ":" stream suffix dropped, trailing dots and spaces
// dropped, ASCII letters lower-cased.
std::string comparable(std::string_view segment) {
  std::u32string kept;
  for (const char32_t code_point : text::decode(segment)) {
    if (code_point == U':') break;
    if (!is_ignorable(code_point)) kept.push_back(code_point);
  }
  while (!kept.empty() && (kept.back() == U'.' || kept.back() == U' ')) kept.pop_back();
  std::string result = text::encode(kept);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

bool is_short_name_of_git(std::string_view name) {
  if (name.size() < 5 || name.substr(0, 4) != "git~") return false;
  for (const char c : name.substr(4)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

bool is_git_alias(std::string_view segment) {
  const std::string name = comparable(segment);
  return name == ".git" || is_short_name_of_git(name);
}

bool is_null_device_name(std::string_view segment) {
  const std::string name = comparable(segment);
  const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
  std::string_view trimmed = stem;
  while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
  return trimmed == "nul";
}

}  // namespace zorvik::path_names
