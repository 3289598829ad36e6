// An exclusive lock on a file, held by this process until the object goes or
// the process ends in any way (the operating system drops it then, also
// after a kill). Used to mark work that a live process owns, so that another
// process can tell it from work left behind by one that died.
//
// Two objects locking the same path conflict also inside one process. The
// descriptor is not inherited by programs this process starts.
//
// Thread-safe: each object owns its descriptor; a FileLock itself is used by
// one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace zorvik {

class FileLock {
 public:
  // Takes the lock on `path` (the file is created when missing, its parent
  // must exist) without waiting. Nothing when another holder has it; throws
  // OsError when the file cannot be opened or locked for another reason.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

  // Replaces the file's content with `text` (for example the holder's
  // process id, so that a refused process can name it). Throws OsError.
  void write_text(std::string_view text);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int descriptor) : descriptor_(descriptor) {}
  void release();

  int descriptor_ = -1;
};

}  // namespace zorvik
