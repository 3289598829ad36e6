/*
 * Lists directories and reads bounded file prefixes with raw POSIX calls. list_entries opens the
 * directory with O_NOFOLLOW and walks it with readdir. It calls fstatat only when the dirent type
 * is unknown or the options ask for status, so a plain listing needs no extra call per entry.
 * read_regular_file_prefix checks the opened descriptor with fstat and fstatfs before reading, so
 * the checks apply to the very file that is read. Every failure goes through throw_errno, which
 * picks the error type and kind from errno.
 */
#include "zorvik/platform/file_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace zorvik::fs {
namespace {

std::string errno_text(int error, const std::filesystem::path& subject) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + subject.string() + "'";
}

// ENOENT becomes FileNotFoundError, and EACCES or EPERM becomes PermissionDeniedError. ENOTDIR
// stays a plain OsError but with kind NotFound, and any other errno gives an OsError of kind
// Other.
[[noreturn]] void throw_errno(int error, const std::filesystem::path& subject) {
  ErrorKind kind = ErrorKind::Other;
  if (error == ENOENT || error == ENOTDIR) kind = ErrorKind::NotFound;
  if (error == EACCES || error == EPERM) kind = ErrorKind::PermissionDenied;
  if (error == ENOENT) throw FileNotFoundError(errno_text(error, subject));
  if (kind == ErrorKind::PermissionDenied) throw PermissionDeniedError(errno_text(error, subject));
  throw OsError(errno_text(error, subject), kind);
}

struct DirCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// Closes the descriptor when the scope ends, also when a check below throws; a negative fd is left
// alone.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::RegularFile;
  if (S_ISLNK(mode)) return EntryKind::SymbolicLink;
  return EntryKind::Other;
}

// DT_UNKNOWN maps to nullopt, which tells list_entries to ask fstatat. File systems that do not
// fill d_type report it.
std::optional<EntryKind> kind_of_dirent_type(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::Directory;
    case DT_REG:
      return EntryKind::RegularFile;
    case DT_LNK:
      return EntryKind::SymbolicLink;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return EntryKind::Other;
  }
}

bool wants_status(EntryKind kind, const ListingOptions& options) {
  return (kind == EntryKind::Directory && options.status_of_directories) ||
         (kind == EntryKind::RegularFile && options.status_of_files);
}

void examine(int directory_fd, DirectoryEntry& entry) {
  struct stat info {};
  // AT_SYMLINK_NOFOLLOW reports a link as SymbolicLink instead of its target's kind. A name that
  // vanished after readdir is marked failed rather than aborting the listing.
  if (::fstatat(directory_fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    entry.failed = true;
    entry.kind = EntryKind::Other;
    return;
  }
  entry.kind = kind_of_mode(info.st_mode);
  entry.device = static_cast<std::uint64_t>(info.st_dev);
  // Only regular files get a size; a directory keeps size 0 but still gets its device.
  if (entry.kind == EntryKind::RegularFile) entry.size = static_cast<std::uint64_t>(info.st_size);
}

// The kernel's own file systems, whose files are generated on reading.
bool is_pseudo_file_system(const struct statfs& info) {
  static constexpr std::array<unsigned long, 14> PSEUDO = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC,    DEBUGFS_MAGIC,   TRACEFS_MAGIC,  CGROUP_SUPER_MAGIC,
      CGROUP2_SUPER_MAGIC, DEVPTS_SUPER_MAGIC, SECURITYFS_MAGIC, BPF_FS_MAGIC, PSTOREFS_MAGIC,
      0x62656570 /* configfs */, EFIVARFS_MAGIC, 0x65735543 /* fusectl */, BINFMTFS_MAGIC,
  };
  // The integer type of f_type varies between architectures, so both sides are compared as
  // unsigned long.
  const auto type = static_cast<unsigned long>(info.f_type);
  return std::find(PSEUDO.begin(), PSEUDO.end(), type) != PSEUDO.end();
}

}  // namespace

std::vector<DirectoryEntry> list_entries(const std::filesystem::path& directory, const ListingOptions& options) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_errno(errno, directory);
  // On success fdopendir takes over fd, and DirCloser's closedir closes it. On failure fd still
  // belongs to this call and is closed by hand.
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
  if (!stream) {
    const int error = errno;
    ::close(fd);
    throw_errno(error, directory);
  }
  std::vector<DirectoryEntry> entries;
  while (true) {
    // errno is reset before each readdir because a null return means either the end of the
    // directory (errno untouched) or an error (errno set).
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (item == nullptr) {
      if (errno != 0) throw_errno(errno, directory);
      break;
    }
    const std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    DirectoryEntry entry;
    entry.name = std::string(name);
    const auto kind = kind_of_dirent_type(item->d_type);
    // Example: with status_of_files set, a DT_REG entry is examined for its size and device
    // through fstatat relative to the directory's fd. A DT_LNK entry takes its kind from d_type
    // with no call.
    if (!kind || wants_status(*kind, options)) {
      examine(fd, entry);
    } else {
      entry.kind = *kind;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::uint64_t device_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw_errno(errno, path);
  return static_cast<std::uint64_t>(info.st_dev);
}

std::string read_regular_file_prefix(const std::filesystem::path& path, std::uint64_t limit) {
  // O_NONBLOCK makes opening a FIFO with no writer return at once instead of waiting. O_NOCTTY
  // keeps a terminal from becoming the controlling terminal.
  const FdCloser file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (file.fd < 0) throw_errno(errno, path);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) throw_errno(errno, path);
  // EINVAL only shapes the message text; no system call failed here.
  if (!S_ISREG(info.st_mode)) throw NotRegularFileError(errno_text(EINVAL, path));
  struct statfs volume {};
  // A failing fstatfs is not treated as an error: the file is then read like any regular file.
  if (::fstatfs(file.fd, &volume) == 0 && is_pseudo_file_system(volume)) {
    throw NotRegularFileError(errno_text(EINVAL, path));
  }
  // The size is only a hint (the file may grow while it is read): read up
  // to one byte past the limit, and never reserve more than the file holds.
  const std::uint64_t wanted = limit + 1;
  std::string content;
  content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(info.st_size))));
  std::array<char, 64 * 1024> buffer;
  // Example: limit 10 gives wanted 11. A 100-byte file yields 11 bytes, which tells the caller it
  // is larger than the limit. A 5-byte file stops when read returns 0, with 5 bytes.
  while (content.size() < wanted) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), wanted - content.size()));
    const ssize_t count = ::read(file.fd, buffer.data(), chunk);
    // A read interrupted by a signal is retried.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw_errno(errno, path);
    if (count == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return content;
}

}  // namespace zorvik::fs
