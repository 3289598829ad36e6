// Reading git unified-diff patches: splitting a patch into one block per
// file, the safe relative form of a path, the name check every patch passes
// before git sees it, the line summary and the file list of a diff. Pure
// functions over text, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvik {

// The refusal texts that callers and tests compare with.
inline constexpr std::string_view UNSAFE_PATCH_PATH_MESSAGE = "مسار Patch غير آمن";
inline constexpr std::string_view NOT_GIT_DIFF_MESSAGE = "يدعم زورفيك Git unified diff الذي يبدأ بـ diff --git فقط";
inline constexpr std::string_view NONSTANDARD_PATHS_MESSAGE = "مسارات Patch المقتبسة أو غير القياسية غير مدعومة";
inline constexpr std::string_view DUPLICATE_SECTION_MESSAGE = "يحتوي Patch أكثر من قسم للملف نفسه";

// One file's block of a patch, keyed by the safe relative path of its new
// name (or of its old name when the new one is empty).
struct PatchSection {
  std::string path;
  std::string block;
  // The header's two names without their "a/" and "b/" prefixes.
  std::string old_name;
  std::string new_name;
};

struct PatchSummary {
  std::size_t files = 0;
  std::size_t added = 0;
  std::size_t removed = 0;
};

// The blocks of a patch in patch order. Throws CodingError when the patch
// does not start with "diff --git ", when a header is not exactly
// "diff --git a/OLD b/NEW", or when two blocks name the same file; PolicyError
// when a key is not a safe relative path.
std::vector<PatchSection> split_patch(std::string_view patch);

// Backslashes read as slashes, empty and "." segments dropped, the segments
// joined by "/". Throws PolicyError "مسار Patch غير آمن" for an absolute
// path, a ".." segment, no segments at all, or ".git" as the first segment.
std::string safe_relative(std::string_view value);

// Our own reading of a block's names, stricter than git's, so that no patch
// reaches git that could write outside the tree or through a link. Every
// name-bearing line is read (the header, "---", "+++", rename and copy lines);
// "---" and "+++" names carry their prefix (or are /dev/null) and agree with
// the header; a carriage return before the line feed ends the line. Refused
// with PolicyError "مسار Patch غير آمن": empty, absolute or backslashed names,
// ".." segments, control characters or ":" in a name, names that spell the
// null device, ".git" under any alias as any segment, a mode other than
// exactly 100644 or 100755 on a mode or index line (git reads "0120000" or
// "+120644" as a symbolic link, so links, submodules and folders are refused
// whatever the spelling), different old and new names without rename or copy
// lines, and a
// "---", "+++", "@@" or "diff " line after the block's hunks (which git would
// read as another file's patch). The file system checks (links on disk, the
// resolved name inside the repository) are the caller's.
void check_patch_block(const PatchSection& section);

// The rule for one name (without its a/ or b/ prefix), used by
// check_patch_block. Throws PolicyError.
void check_patch_name(std::string_view name);

// Blocks, and lines starting with "+" (not "+++") and "-" (not "---").
PatchSummary patch_summary(const std::vector<PatchSection>& sections);

// The text after "+++ b/" of every diff line that starts with it, in order.
std::vector<std::string> diff_files(std::string_view diff);

}  // namespace zorvik
