// Line diffs in the unified format that reviewers and patch tools read.
//
// The edit script is a Myers shortest edit script over whole lines, found in
// linear space (memory follows the texts, not the edits). Past a fixed
// amount of searching (two large, wholly different texts) the parts not yet
// searched are shown as blocks of removed and added lines, so time stays
// bounded too. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::diff {

// The lines of the text with their line ends kept. A line ends at LF, CR LF,
// CR, VT, FF, the separators U+001C..U+001E, U+0085, U+2028 or U+2029; a last
// line without an end is kept as it is. "" has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

struct UnifiedDiff {
  std::string text;  // "" when the texts have the same lines
  std::size_t added_lines = 0;
  std::size_t removed_lines = 0;
};

// The unified diff of the two texts with `context` lines around each change:
// "--- old_name" and "+++ new_name" headers (no dates), "@@ -a,b +c,d @@"
// hunk headers, and each line with its own line end (a last line without one
// is written without one, with no marker line).
UnifiedDiff unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                         std::string_view new_name, std::size_t context = 3);

}  // namespace zorvik::diff
