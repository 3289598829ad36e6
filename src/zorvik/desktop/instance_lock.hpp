// One running desktop per application home: the window, browser mode and
// `zorvik bridge` hold this lock while they run. A second one on the same
// home would, among other things, take the first one's running tasks for
// abandoned ones and mark them paused; it is refused before it touches
// anything, naming the holder's process id.
#pragma once

#include <filesystem>
#include <optional>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/file_lock.hpp"

namespace zorvik {

// The exit status of a process refused because another holds the home.
inline constexpr int EXIT_ANOTHER_INSTANCE = 3;

// Another process holds the home; the message names it.
class AnotherInstanceError : public Error {
 public:
  AnotherInstanceError(const std::string& message, std::optional<long> holder)
      : Error(message, ErrorKind::Unavailable), holder_(holder) {}
  std::optional<long> holder() const { return holder_; }
  std::string_view type_name() const override { return "AnotherInstanceError"; }

 private:
  std::optional<long> holder_;
};

class InstanceLock {
 public:
  // Takes the home's lock (data/zorvik.instance.lock) and writes this
  // process's id into it. Throws AnotherInstanceError when another process
  // holds it, OsError when the file cannot be made or locked.
  static InstanceLock acquire(const std::filesystem::path& home);

  static std::filesystem::path lock_path(const std::filesystem::path& home);

 private:
  explicit InstanceLock(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

}  // namespace zorvik
