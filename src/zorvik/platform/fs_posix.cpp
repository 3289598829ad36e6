// The POSIX form of the file primitives: exclusive creation without
// following links, rename in one step, and the directory flush that makes a
// rename durable.
#include "zorvik/platform/fs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zorvik/platform/error.hpp"

namespace zorvik::fs {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

[[noreturn]] void throw_os_error(const std::string& what, const stdfs::path& path) {
  throw OsError(what + " " + path.string() + ": " + std::strerror(errno));
}

void write_all(int fd, std::string_view data, const stdfs::path& path) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw_os_error("cannot write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

void sync_directory(const stdfs::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

void write_new_file(const stdfs::path& path, std::string_view data, std::optional<stdfs::perms> permissions) {
  // O_EXCL refuses any existing name, a planted link included; O_NOFOLLOW
  // says so once more for systems that would follow it.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw_os_error("cannot create", path);
  try {
    if (permissions && ::fchmod(fd.get(), static_cast<mode_t>(*permissions)) != 0) {
      throw_os_error("cannot set permissions of", path);
    }
    write_all(fd.get(), data, path);
    if (::fsync(fd.get()) != 0) throw_os_error("cannot flush", path);
    if (::close(fd.release()) != 0) throw_os_error("cannot close", path);
  } catch (...) {
    if (fd.get() >= 0) ::close(fd.release());
    ::unlink(path.c_str());
    throw;
  }
}

void replace_file(const stdfs::path& source, const stdfs::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) throw_os_error("cannot replace", target);
  sync_directory(target.has_parent_path() ? target.parent_path() : stdfs::path("."));
}

void move_file_no_replace(const stdfs::path& source, const stdfs::path& target) {
  const stdfs::path parent = target.has_parent_path() ? target.parent_path() : stdfs::path(".");
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    sync_directory(parent);
    return;
  }
  if (errno == EEXIST) throw OsError("file exists: " + target.string(), ErrorKind::InvalidArgument);
  // File systems without the flag (and kernels without the call) get a hard
  // link, which fails when the name is taken, as rename would not.
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) throw_os_error("cannot create", target);
  if (::link(source.c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) throw OsError("file exists: " + target.string(), ErrorKind::InvalidArgument);
    throw_os_error("cannot create", target);
  }
  ::unlink(source.c_str());
  sync_directory(parent);
}

}  // namespace zorvik::fs
