/*
 * Takes an exclusive file lock under the home's data folder and writes this process's id into the
 * locked file. When the lock is refused, that same file is read back so the error can name the
 * running holder.
 */
#include "zorvik/desktop/instance_lock.hpp"

#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/instances.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

// Reads the lock file's process id: the trimmed text must parse whole as a positive number, so
// "123\n" gives 123 while "12x", "0", an empty file, an out-of-range value or an unreadable file
// give nothing.
std::optional<long> holder_of(const std::filesystem::path& path) {
  const auto content = fs::try_read_file(path);
  if (!content) return std::nullopt;
  try {
    const std::string digits = text::trim(*content);
    std::size_t used = 0;
    const long id = std::stol(digits, &used);
    if (used == digits.size() && id > 0) return id;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path InstanceLock::lock_path(const std::filesystem::path& home) {
  return home / "data" / "zorvik.instance.lock";
}

InstanceLock InstanceLock::acquire(const std::filesystem::path& home) {
  const auto path = lock_path(home);
  std::error_code ignored;
  // Only when missing: a refused process creates nothing.
  if (!std::filesystem::exists(path.parent_path(), ignored)) std::filesystem::create_directories(path.parent_path());
  // A refused lock leaves the file as the holder wrote it, which is why holder_of can still read
  // the holder's id.
  auto lock = FileLock::try_acquire(path);
  if (!lock) {
    const auto holder = holder_of(path);
    const std::string who = holder ? "process " + std::to_string(*holder) : "another process";
    throw AnotherInstanceError("Zorvik is already running on " + home.string() + " (" + who +
                                   "); close it first, or set ZORVIK_HOME to another folder.",
                               holder);
  }
  // The trailing newline is removed again by the trim in holder_of.
  lock->write_text(std::to_string(os::current_process_id()) + "\n");
  return InstanceLock(std::move(*lock));
}

}  // namespace zorvik
