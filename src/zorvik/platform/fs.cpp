/*
 * Provides path and file helpers. It reads whole files and throws FileNotFoundError or OsError. It
 * writes atomically by writing a temporary sibling and then putting it in place of the target. It
 * resolves links while tolerating missing components. It also builds comparison keys, so that
 * paths compare equal or nested regardless of trailing separators and, on Windows, of case and
 * slash direction. atomic_write relies on write_new_file and replace_file. path_key and
 * windows_path_key feed is_within.
 */
#include "zorvik/platform/fs.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/ids.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"

namespace zorvik::fs {
namespace {

std::string trimmed_separators(std::string key) {
  while (key.size() > 1 && key.back() == '\\') {
    // "c:\" stays a root; "\" alone stays a root.
    if (key.size() == 3 && key[1] == ':') break;
    key.pop_back();
  }
  return key;
}

}  // namespace

std::string read_file(const stdfs::path& path) {
  std::error_code error;
  // Existence is checked first so that a missing file throws FileNotFoundError rather than the
  // general OsError from the stream.
  if (!stdfs::exists(path, error)) throw FileNotFoundError("No such file: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OsError("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Only badbit on the input counts as a failed read; an empty file still returns an empty string.
  if (in.bad()) throw OsError("cannot read " + path.string());
  return buffer.str();
}

std::optional<std::string> try_read_file(const stdfs::path& path) {
  try {
    return read_file(path);
  } catch (const OsError&) {
    return std::nullopt;
  }
}

stdfs::path temporary_sibling(const stdfs::path& path) {
  // The leading dot and the 16-hex-digit random suffix make a hidden name unlikely to collide with
  // another writer's temporary. Placing it beside the target keeps it on the target's volume.
  const stdfs::path name = "." + path.filename().string() + ".zorvik-" + ids::random_hex(16) + ".tmp";
  return path.has_parent_path() ? path.parent_path() / name : name;
}

std::optional<stdfs::perms> file_permissions(const stdfs::path& path) {
  std::error_code error;
  const stdfs::file_status status = stdfs::status(path, error);
  // A missing or non-regular target gives nullopt. Otherwise its permissions are passed to
  // write_new_file for the replacement file.
  if (error || !stdfs::is_regular_file(status)) return std::nullopt;
  return status.permissions();
}

void atomic_write(const stdfs::path& path, std::string_view data) {
  std::error_code error;
  if (path.has_parent_path()) stdfs::create_directories(path.parent_path(), error);
  const stdfs::path temporary = temporary_sibling(path);
  write_new_file(temporary, data, file_permissions(path));
  try {
    replace_file(temporary, path);
  } catch (...) {
    stdfs::remove(temporary, error);
    throw;
  }
}

std::string text_mode_bytes(std::string_view text) {
  // Example on Windows: "a\nb" becomes "a\r\nb". On other platforms the text is returned
  // unchanged.
  if (!os::IS_WINDOWS) return std::string(text);
  std::string bytes;
  bytes.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
  return bytes;
}

void atomic_write_json(const stdfs::path& path, const Json& value) {
  atomic_write(path, json::file_text(value));
}

namespace {

// How many links one resolution follows before it calls the path a loop,
// as the kernel does.
constexpr int MAX_LINKS_FOLLOWED = 40;

// Whether a lookup error means "this component is not there", after which
// the rest of the path is taken as written.
bool is_missing(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

}  // namespace

stdfs::path resolve_following_links(const stdfs::path& path, std::error_code& error) {
  error.clear();
  // An empty path is resolved as the current directory.
  const stdfs::path absolute = stdfs::absolute(path.empty() ? stdfs::path(".") : path, error);
  if (error) return {};
  // Components still to walk, last first, so a link's target can be pushed
  // in front of what followed the link.
  std::vector<stdfs::path> pending;
  // Example: "/a/b/c" gives pending [c, b, a], so back() is always the next component to visit.
  for (const stdfs::path& component : absolute.relative_path()) pending.push_back(component);
  std::reverse(pending.begin(), pending.end());
  stdfs::path resolved = absolute.root_path();
  int links_followed = 0;
  while (!pending.empty()) {
    const stdfs::path component = std::move(pending.back());
    pending.pop_back();
    if (component.empty() || component == ".") continue;
    // ".." goes to the parent of what the path has reached so far, which
    // is a real folder (links were replaced by their targets) or a name
    // below one that does not exist.
    if (component == "..") {
      // The parent of the root is the root itself, so ".." at "/" stays at "/".
      resolved = resolved.parent_path();
      continue;
    }
    stdfs::path candidate = resolved / component;
    const stdfs::file_status status = stdfs::symlink_status(candidate, error);
    // A missing component is not an error. It is kept as written and the walk goes on, so a path
    // with a nonexistent tail still resolves.
    if (error && !is_missing(error)) return {};
    error.clear();
    if (!stdfs::is_symlink(status)) {
      resolved = std::move(candidate);
      continue;
    }
    // Every link followed counts toward one total, not per component, so a loop such as a -> b ->
    // a ends after 40 steps with too_many_symbolic_link_levels.
    if (++links_followed > MAX_LINKS_FOLLOWED) {
      error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return {};
    }
    const stdfs::path target = stdfs::read_symlink(candidate, error);
    if (error) return {};
    // An absolute target restarts from its root; a relative one continues from the folder that
    // holds the link.
    if (target.is_absolute()) resolved = target.root_path();
    const stdfs::path target_components = target.is_absolute() ? target.relative_path() : target;
    std::vector<stdfs::path> inserted(target_components.begin(), target_components.end());
    // The target's components are pushed reversed so that its first one is walked next, ahead of
    // what followed the link. Example: /x/l -> ../y with z remaining gives pending [z, y, ..],
    // which resolves to /y/z.
    pending.insert(pending.end(), inserted.rbegin(), inserted.rend());
  }
  return resolved;
}

stdfs::path resolve_lenient(const stdfs::path& path) {
  std::error_code error;
  stdfs::path resolved = resolve_following_links(path, error);
  // On any resolution error the path is only made absolute and normalized lexically, with links
  // left in place. If absolute() also fails, the input is normalized as given.
  if (!error) return resolved;
  stdfs::path absolute = stdfs::absolute(path, error);
  if (error) absolute = path;
  return absolute.lexically_normal();
}

stdfs::path nearest_existing_directory(stdfs::path path) {
  std::error_code error;
  // Climbs through parents until it finds a directory or reaches a root, which is its own parent.
  // A relative path with no existing directory ends at its first component.
  while (!stdfs::is_directory(path, error) && path.has_parent_path() && path != path.parent_path()) {
    path = path.parent_path();
  }
  return path;
}

stdfs::path expand_user(const stdfs::path& path) {
  const std::string text = path.string();
  if (text == "~") return os::home_directory();
  // Only "~" alone or followed by a separator expands; "~user" is returned unchanged.
  if (text.starts_with("~/") || text.starts_with("~\\")) return os::home_directory() / text.substr(2);
  return path;
}

std::string windows_path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  for (char c : path) {
    if (c == '/') c = '\\';
    // Only ASCII letters are folded; the bytes of other characters pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    key.push_back(c);
  }
  return trimmed_separators(std::move(key));
}

bool windows_is_within(std::string_view path, std::string_view root) {
  const std::string path_text = windows_path_key(path);
  std::string root_text = windows_path_key(root);
  if (path_text == root_text) return true;
  // The separator appended to the root keeps a sibling with a longer name from matching: root c:\a
  // does not contain c:\ab.
  if (!root_text.ends_with('\\')) root_text.push_back('\\');
  return path_text.starts_with(root_text);
}

std::string path_key(const stdfs::path& path) {
  if (os::IS_WINDOWS) return windows_path_key(path.string());
  // lexically_normal drops "." and resolves ".." as text: "/a/./b/../c/" becomes "/a/c/" and then
  // loses its trailing slash, while "/" keeps its single character.
  std::string key = path.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

bool is_within(const stdfs::path& path, const stdfs::path& root) {
  if (os::IS_WINDOWS) return windows_is_within(path.string(), root.string());
  const std::string path_text = path_key(path);
  std::string root_text = path_key(root);
  if (path_text == root_text) return true;
  // As on Windows, the appended separator keeps "/ab" outside "/a". Only the text is compared;
  // links are not resolved here.
  if (!root_text.ends_with('/')) root_text.push_back('/');
  return path_text.starts_with(root_text);
}

}  // namespace zorvik::fs
