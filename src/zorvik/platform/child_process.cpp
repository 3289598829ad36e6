// The platform-independent rules of child_process.hpp.
#include "zorvik/platform/child_process.hpp"

namespace zorvik::process {
namespace {

bool needs_quotes(const std::string& argument) {
  return argument.empty() || argument.find_first_of(" \t\n\v\"") != std::string::npos;
}

std::string quote_windows_argument(const std::string& argument) {
  if (!needs_quotes(argument)) return argument;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char character : argument) {
    if (character == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double only before a quote.
    if (character == '"') quoted.append(backslashes * 2 + 1, '\\');
    else quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted.push_back(character);
  }
  // ... and before the closing quote.
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

void refuse_embedded_nul(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::optional<std::string>>& environment,
                         std::string_view working_directory) {
  bool found = holds_nul(working_directory);
  for (const std::string& argument : arguments) found = found || holds_nul(argument);
  for (const auto& [name, value] : environment) found = found || holds_nul(name) || (value && holds_nul(*value));
  if (found) throw ValidationError("embedded null byte");
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line.push_back(' ');
    line += quote_windows_argument(argument);
  }
  return line;
}

}  // namespace zorvik::process
