#include "zorvik/coding/patches.hpp"

#include <algorithm>
#include <optional>

#include "zorvik/coding/coding_error.hpp"
#include "zorvik/platform/path_names.hpp"
#include "zorvik/platform/regex.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik {

namespace {

[[noreturn]] void refuse_unsafe() { throw PolicyError(std::string(UNSAFE_PATCH_PATH_MESSAGE)); }

bool starts(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

// The text split at runs of Unicode white space, as a header is read.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::u32string current;
  for (const char32_t code_point : text::decode(line)) {
    if (text::is_space(code_point)) {
      if (!current.empty()) words.push_back(text::encode(current));
      current.clear();
    } else {
      current.push_back(code_point);
    }
  }
  if (!current.empty()) words.push_back(text::encode(current));
  return words;
}

// The lines of a block, each without its line feed and without one carriage
// return before it.
std::vector<std::string_view> block_lines(std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// git reads a mode as an octal number (leading zeros, a sign and white space
// allowed) and judges it by its type bits, so "0120000" or "+120644" is a
// link to git. Only the two spellings git itself writes for a regular file
// are accepted.
bool is_regular_file_mode(std::string_view mode) { return mode == "100644" || mode == "100755"; }

// The header lines that carry a mode, as git matches them.
constexpr std::string_view MODE_LINE_PREFIXES[] = {"old mode ", "new mode ", "new file mode ", "deleted file mode "};

std::optional<std::string_view> mode_line_value(std::string_view line) {
  for (const std::string_view prefix : MODE_LINE_PREFIXES) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// "index OLD..NEW" optionally followed by a space and a mode; git takes
// whatever follows the first space after the hashes as the mode. Any text
// after a space here must be a regular file's mode.
bool is_regular_index_line(std::string_view rest) {
  const std::size_t space = rest.find(' ');
  return space == std::string_view::npos || is_regular_file_mode(rest.substr(space + 1));
}

bool is_control(char32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

// "-a,b +c,d" of a hunk header: the old and new line counts (1 when left
// out), or nothing when the header is malformed.
std::optional<std::pair<long, long>> hunk_counts(std::string_view line) {
  static const Regex pattern(R"(^@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@)");
  const auto match = pattern.match(line);
  if (!match) return std::nullopt;
  const auto count = [&](std::size_t group) {
    const auto value = match->group(group);
    return value && !value->empty() ? std::stol(value->substr(0, 9)) : 1L;
  };
  return std::pair{count(1), count(2)};
}

// A "---" or "+++" name: /dev/null, or the prefix and the header's name.
void check_marker_name(std::string_view name, std::string_view prefix, std::string_view header_name) {
  if (name == "/dev/null") return;
  if (!starts(name, prefix)) refuse_unsafe();
  name.remove_prefix(prefix.size());
  check_patch_name(name);
  if (name != header_name) refuse_unsafe();
}

enum class BlockPart { Header, Hunks, Trailing };

struct BlockReader {
  const PatchSection& section;
  BlockPart part = BlockPart::Header;
  long old_left = 0;
  long new_left = 0;
  bool renamed_or_copied = false;

  void read_header_line(std::string_view line) {
    if (starts(line, "@@ -")) {
      part = BlockPart::Hunks;
      read_hunk_line(line);
    } else if (starts(line, "--- ")) {
      check_marker_name(line.substr(4), "a/", section.old_name);
    } else if (starts(line, "+++ ")) {
      check_marker_name(line.substr(4), "b/", section.new_name);
    } else if (const auto mode = mode_line_value(line)) {
      if (!is_regular_file_mode(*mode)) refuse_unsafe();
    } else if (starts(line, "index ")) {
      if (!is_regular_index_line(line.substr(6))) refuse_unsafe();
    } else if (starts(line, "rename from ") || starts(line, "rename old ") || starts(line, "copy from ")) {
      read_moved_name(line, section.old_name);
    } else if (starts(line, "rename to ") || starts(line, "rename new ") || starts(line, "copy to ")) {
      read_moved_name(line, section.new_name);
    } else if (!starts(line, "similarity index ") && !starts(line, "dissimilarity index ")) {
      // Anything else ends the header, as it does for git.
      part = BlockPart::Trailing;
      read_trailing_line(line);
    }
  }

  void read_moved_name(std::string_view line, std::string_view header_name) {
    const std::string_view name = line.substr(line.find(' ', line.find(' ') + 1) + 1);
    check_patch_name(name);
    if (name != header_name) refuse_unsafe();
    renamed_or_copied = true;
  }

  void read_hunk_line(std::string_view line) {
    if (old_left > 0 || new_left > 0) {
      const char kind = line.empty() ? ' ' : line.front();
      if (kind == ' ') {
        --old_left;
        --new_left;
      } else if (kind == '-') {
        --old_left;
      } else if (kind == '+') {
        --new_left;
      } else if (kind != '\\') {
        part = BlockPart::Trailing;
        read_trailing_line(line);
      }
      return;
    }
    if (starts(line, "\\")) return;
    if (const auto counts = hunk_counts(line)) {
      old_left = counts->first;
      new_left = counts->second;
      return;
    }
    part = BlockPart::Trailing;
    read_trailing_line(line);
  }

  // Lines after the hunks are ignored by git unless they look like the
  // start of another file's patch, which would then escape our reading.
  static void read_trailing_line(std::string_view line) {
    if (starts(line, "---") || starts(line, "+++") || starts(line, "@@") || starts(line, "diff ")) refuse_unsafe();
  }

  void read(std::string_view line) {
    switch (part) {
      case BlockPart::Header: read_header_line(line); break;
      case BlockPart::Hunks: read_hunk_line(line); break;
      case BlockPart::Trailing: read_trailing_line(line); break;
    }
  }
};

}  // namespace

std::string safe_relative(std::string_view value) {
  std::string normalised(value);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  if (starts(normalised, "/")) refuse_unsafe();
  std::vector<std::string_view> segments;
  std::string_view rest = normalised;
  while (!rest.empty() || segments.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") refuse_unsafe();
    if (!segment.empty() && segment != ".") segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (segments.empty() || segments.front() == ".git") refuse_unsafe();
  std::string joined;
  for (const std::string_view segment : segments) {
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  return joined;
}

std::vector<PatchSection> split_patch(std::string_view patch) {
  static const Regex header(R"(^diff --git .+$)", {.multiline = true});
  std::vector<std::pair<std::size_t, std::string>> headers;
  for (std::size_t start = 0; start <= patch.size();) {
    const auto match = header.search(patch, start);
    if (!match) break;
    headers.emplace_back(match->begin(), match->str());
    start = match->end() + 1;
  }
  if (headers.empty() || headers.front().first != 0) throw CodingError(std::string(NOT_GIT_DIFF_MESSAGE));

  std::vector<PatchSection> sections;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::size_t end = i + 1 < headers.size() ? headers[i + 1].first : patch.size();
    const std::vector<std::string> words = split_words(headers[i].second);
    if (words.size() != 4 || !starts(words[2], "a/") || !starts(words[3], "b/")) {
      throw CodingError(std::string(NONSTANDARD_PATHS_MESSAGE));
    }
    PatchSection section;
    section.old_name = words[2].substr(2);
    section.new_name = words[3].substr(2);
    section.path = safe_relative(section.new_name.empty() ? section.old_name : section.new_name);
    section.block = std::string(patch.substr(headers[i].first, end - headers[i].first));
    const bool seen = std::any_of(sections.begin(), sections.end(),
                                  [&](const PatchSection& other) { return other.path == section.path; });
    if (seen) throw CodingError(std::string(DUPLICATE_SECTION_MESSAGE));
    sections.push_back(std::move(section));
  }
  return sections;
}

void check_patch_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name == "dev/null" || !text::is_valid_utf8(name)) refuse_unsafe();
  for (const char32_t code_point : text::decode(name)) {
    if (is_control(code_point) || code_point == U'\\' || code_point == U':') refuse_unsafe();
  }
  std::string_view rest = name;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == ".." || path_names::is_git_alias(segment) || path_names::is_null_device_name(segment)) {
      refuse_unsafe();
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

void check_patch_block(const PatchSection& section) {
  const std::vector<std::string_view> lines = block_lines(section.block);
  // The header must be exactly "diff --git a/OLD b/NEW": other white space
  // could make git split the names elsewhere than we did.
  if (lines.empty() || lines.front() != "diff --git a/" + section.old_name + " b/" + section.new_name) {
    refuse_unsafe();
  }
  check_patch_name(section.old_name);
  check_patch_name(section.new_name);
  BlockReader reader{section};
  for (std::size_t i = 1; i < lines.size(); ++i) reader.read(lines[i]);
  if (section.old_name != section.new_name && !reader.renamed_or_copied) refuse_unsafe();
}

PatchSummary patch_summary(const std::vector<PatchSection>& sections) {
  PatchSummary summary;
  summary.files = sections.size();
  for (const PatchSection& section : sections) {
    for (const std::string_view line : block_lines(section.block)) {
      if (starts(line, "+") && !starts(line, "+++")) ++summary.added;
      if (starts(line, "-") && !starts(line, "---")) ++summary.removed;
    }
  }
  return summary;
}

std::vector<std::string> diff_files(std::string_view diff) {
  std::vector<std::string> files;
  std::size_t start = 0;
  while (start < diff.size()) {
    std::size_t end = diff.find('\n', start);
    if (end == std::string_view::npos) end = diff.size();
    std::string_view line = diff.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts(line, "+++ b/")) files.emplace_back(line.substr(6));
    start = end + 1;
  }
  return files;
}

}  // namespace zorvik
