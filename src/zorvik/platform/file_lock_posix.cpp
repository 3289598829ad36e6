#include "zorvik/platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "zorvik/platform/error.hpp"

namespace zorvik {

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    throw OsError("Cannot open the lock file " + path.string() + ": " + std::strerror(errno));
  }
  // flock locks belong to the open file description: a second open of the
  // same file conflicts even inside this process, and the lock goes with the
  // last descriptor, which the kernel closes when the process dies.
  int result = 0;
  do {
    result = ::flock(descriptor, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return FileLock(descriptor);
  const int error = errno;
  ::close(descriptor);
  if (error == EWOULDBLOCK) return std::nullopt;
  throw OsError("Cannot lock " + path.string() + ": " + std::strerror(error));
}

void FileLock::write_text(std::string_view text) {
  if (::ftruncate(descriptor_, 0) != 0) throw OsError(std::string("Cannot write the lock file: ") + std::strerror(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::pwrite(descriptor_, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw OsError(std::string("Cannot write the lock file: ") + std::strerror(errno));
    written += static_cast<std::size_t>(count);
  }
}

FileLock::FileLock(FileLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (descriptor_ < 0) return;
  ::close(descriptor_);  // closing the only descriptor drops the lock
  descriptor_ = -1;
}

}  // namespace zorvik
