// The policy engine: the one gate that decides whether a path may be read or
// written and how dangerous a command line is.
//
// tools/ may include platform/, core/ records and persistence/.
//
// Every tool that touches the file system passes its path through
// assert_readable or assert_writable first and then works on the path that
// comes back (absolute, "." and ".." folded, links followed as far as the path
// exists), never on the one it was given. The engine holds a reference to the
// policy settings and nothing else: it is immutable and safe to call from any
// number of threads at once. It touches the disk only to resolve paths.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/error.hpp"

namespace zorvik {

struct PolicySettings;

// A refusal of the policy. It is a permission error, which is an operating
// system error, so a handler that catches OsError catches refusals too. The
// message is the sentence the user sees.
class PolicyError : public PermissionDeniedError {
 public:
  explicit PolicyError(const std::string& message) : PermissionDeniedError(message) {}
  std::string_view type_name() const override { return "PolicyError"; }
};

// Which roots a refusal's message says its path lies outside of: the read
// roots, the write roots, or neither (another refusal or another error).
enum class RootsRefusal { None, Read, Write };
RootsRefusal roots_refusal(std::string_view message) noexcept;

class PolicyEngine {
 public:
  // Borrows the settings section; it must outlive the engine. The roots are
  // read on every call and expected to be absolute and resolved already.
  explicit PolicyEngine(const PolicySettings& settings);

  // The resolved path when it lies inside a read root (or is one) and is not
  // sensitive. Throws PolicyError for a refusal (roots are tested first), and
  // OsError when the path cannot be resolved (an invalid name, a link loop).
  std::filesystem::path assert_readable(const std::filesystem::path& path) const;

  // As assert_readable, against the write roots; in a flow confined to a
  // write set (core/task_context.hpp) the path must also lie in that set,
  // else the same write-root refusal.
  std::filesystem::path assert_writable(const std::filesystem::path& path) const;

  // True when assert_readable would succeed. Never throws.
  bool is_readable(const std::filesystem::path& path) const noexcept;

  // True when the resolved path names a secret (a key, a credentials file, a
  // repository's or a key store's folder), and also when the path cannot be
  // resolved, so scans skip what they cannot judge. Never throws.
  static bool is_sensitive_path(const std::filesystem::path& path) noexcept;

  // True when the resolved path equals one of the roots or lies below one,
  // compared by the platform's path rule. Never throws a PolicyError; an
  // unresolvable path is inside nothing.
  static bool within(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots) noexcept;

  // "safe", "confirm" or "deny" for a command line. A line is "safe" only when
  // it is one read-only command from a fixed list with no option that makes
  // it write, delete or start another program. Never throws.
  static std::string_view command_risk(std::string_view command) noexcept;

  // is_sensitive_path for a path that is already resolved (absolute, no link
  // in it: what a walk that follows no links reaches from a resolved root).
  // Asks nothing of the file system. Never throws.
  static bool is_sensitive_resolved_path(const std::filesystem::path& resolved) noexcept;

  // The lower-case names behind the sensitivity test, for programs that must
  // be told what to leave out (the content search): whole file names, file
  // extensions with their dot, and folder names.
  struct SensitiveNames {
    std::vector<std::string_view> file_names;
    std::vector<std::string_view> extensions;
    std::vector<std::string_view> directories;
  };
  static SensitiveNames sensitive_names();

 private:
  const PolicySettings& settings_;
};

// The path made absolute against the current directory, "." and ".." folded,
// links followed as far as it exists, a missing tail kept as written. Throws
// OsError when the path cannot be resolved (a NUL byte, a name too long, a
// link loop). The form that every policy test works on.
std::filesystem::path resolve_policy_path(const std::filesystem::path& path);

}  // namespace zorvik
