// The Windows form of the file primitives: exclusive creation that never
// opens through a link (CREATE_NEW fails on any existing name, a reparse
// point included), replacement in one step with MoveFileExW, written
// through to disk.
#include "zorvik/platform/fs.hpp"

#include <windows.h>

#include <algorithm>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/windows_common.hpp"

namespace zorvik::fs {
namespace {

using ::zorvik::detail::widen;

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() { close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool close() {
    if (!valid()) return true;
    const bool closed = ::CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

[[noreturn]] void throw_os_error(const std::string& what, const stdfs::path& path) {
  const DWORD code = ::GetLastError();
  const ErrorKind kind = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? ErrorKind::InvalidArgument
                                                                                   : ErrorKind::Other;
  throw OsError(what + " " + path.string() + ": [WinError " + std::to_string(code) + "]", kind);
}

void write_all(HANDLE handle, std::string_view data, const stdfs::path& path) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr)) throw_os_error("cannot write", path);
    data.remove_prefix(written);
  }
}

}  // namespace

void write_new_file(const stdfs::path& path, std::string_view data, std::optional<stdfs::perms> permissions) {
  FileHandle file(::CreateFileW(widen(path.string()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) throw_os_error("cannot create", path);
  try {
    write_all(file.get(), data, path);
    if (!::FlushFileBuffers(file.get())) throw_os_error("cannot flush", path);
    if (!file.close()) throw_os_error("cannot close", path);
    // Windows keeps one permission bit, "read-only"; it is set once the
    // bytes are in.
    if (permissions) stdfs::permissions(path, *permissions);
  } catch (...) {
    file.close();
    ::DeleteFileW(widen(path.string()).c_str());
    throw;
  }
}

void replace_file(const stdfs::path& source, const stdfs::path& target) {
  if (!::MoveFileExW(widen(source.string()).c_str(), widen(target.string()).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw_os_error("cannot replace", target);
  }
}

void move_file_no_replace(const stdfs::path& source, const stdfs::path& target) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken,
  // checked and done in one step.
  if (!::MoveFileExW(widen(source.string()).c_str(), widen(target.string()).c_str(), MOVEFILE_WRITE_THROUGH)) {
    if (::GetLastError() == ERROR_ALREADY_EXISTS || ::GetLastError() == ERROR_FILE_EXISTS) {
      throw OsError("file exists: " + target.string(), ErrorKind::InvalidArgument);
    }
    throw_os_error("cannot create", target);
  }
}

}  // namespace zorvik::fs
