// File helpers: whole-file reads, the atomic rewrite through a temporary
// sibling, lenient canonical paths, and the platform's rule for comparing
// paths. Thread-safe (each call works on the file system alone).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zorvik/platform/json_fwd.hpp"

namespace zorvik::fs {

namespace stdfs = std::filesystem;

// Whole file as bytes. Throws FileNotFoundError when it does not exist,
// OsError when it cannot be read.
std::string read_file(const stdfs::path& path);
std::optional<std::string> try_read_file(const stdfs::path& path);

// A fresh name for a temporary sibling of `path`, unique to this call:
// ".name.zorvik-<32 random hex digits>.tmp" in the same folder.
stdfs::path temporary_sibling(const stdfs::path& path);

// The permissions of the regular file at `path` (links followed), or nothing
// when there is none. Never throws.
std::optional<stdfs::perms> file_permissions(const stdfs::path& path);

// Writes the bytes to a new temporary sibling (created exclusively, never
// through a link), flushes them to disk and renames the sibling over the
// target in one step, creating the parent directories. The new file keeps
// the permissions of the file it replaces. A reader sees the old file or the
// new one, never a mix, and concurrent writers never share a temporary file:
// the last rename wins whole. The temporary file never outlives a failure.
// Throws OsError.
void atomic_write(const stdfs::path& path, std::string_view data);

// Creates a new file (failing when the name is taken, also by a link),
// writes the bytes and flushes them to disk; the file gets the given
// permissions when there are some. A failed write removes the file again.
// Throws OsError.
void write_new_file(const stdfs::path& path, std::string_view data,
                    std::optional<stdfs::perms> permissions = std::nullopt);

// Renames `source` over `target` in one step (a reader sees one file or the
// other) and flushes the directory. Throws OsError; `source` is left as it was.
void replace_file(const stdfs::path& source, const stdfs::path& target);

// Moves `source` to `target` only when no file of that name exists, checked
// and done in one step. Throws OsError (of kind InvalidArgument when the name
// is taken); `source` is left as it was.
void move_file_no_replace(const stdfs::path& source, const stdfs::path& target);

// The bytes the platform's text mode writes for the text: each LF as CR LF
// on Windows, the text unchanged elsewhere.
std::string text_mode_bytes(std::string_view text);

// atomic_write of the JSON text indented by two spaces with a final line feed.
void atomic_write_json(const stdfs::path& path, const Json& value);

// The absolute path (relative ones against the working directory) walked
// one component at a time: each link met is replaced by its target, and a
// ".." goes to the parent of what was reached so far, after the link before
// it was followed. Names that do not exist are kept as written, and links
// met after them (once a ".." climbs back) are still followed. Sets `error`
// (and returns an empty path) on a lookup failure other than a missing
// name, or on a loop of links.
stdfs::path resolve_following_links(const stdfs::path& path, std::error_code& error);

// resolve_following_links, or the absolute path folded on paper when that
// fails. Never throws.
stdfs::path resolve_lenient(const stdfs::path& path);

// The path itself when it is a directory, else its nearest ancestor that
// is (for measuring the volume a directory will be created on).
stdfs::path nearest_existing_directory(stdfs::path path);

// A leading "~" or "~/" replaced by the user's home directory.
stdfs::path expand_user(const stdfs::path& path);

// Path comparison under the Windows rule: case-insensitive, "/" and "\" the
// same, trailing separators ignored except on a root ("c:\" and "C:/" are
// one root). A pure function, tested on every platform.
std::string windows_path_key(std::string_view path);
bool windows_is_within(std::string_view path, std::string_view root);

// The key under this platform's rule (exact here, the Windows rule there).
std::string path_key(const stdfs::path& path);

// True when `path` is `root` or lies below it, compared by path_key on
// already resolved paths.
bool is_within(const stdfs::path& path, const stdfs::path& root);

}  // namespace zorvik::fs
