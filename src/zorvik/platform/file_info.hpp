// File metadata for scans and reads: one directory's entries with their
// kinds (and, on request, sizes and devices) read in one pass without
// following links, and a bounded read of a regular file that never blocks on
// a FIFO or a device and refuses the kernel's pseudo files.
//
// Thread-safe: each call owns its descriptors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zorvik/platform/error.hpp"

namespace zorvik::fs {

enum class EntryKind { Directory, RegularFile, SymbolicLink, Other };

struct DirectoryEntry {
  std::string name;  // the bytes the file system holds, not necessarily UTF-8
  EntryKind kind = EntryKind::Other;
  // Filled when the listing asked for the entry's status: the size of a
  // regular file and the device a directory or file lies on.
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  // The entry could not be examined (it vanished, access was refused); its
  // kind is then Other.
  bool failed = false;
};

struct ListingOptions {
  // Ask the system for the status of each directory (its device) and each
  // regular file (its size and device). The kind alone comes with the
  // listing where the file system provides it.
  bool status_of_directories = false;
  bool status_of_files = false;
};

// The entries of the directory, "." and ".." left out, in the order the file
// system lists them. The directory itself is opened without following a
// link in its last component. Throws OsError (with the system's text) when it
// cannot be opened or read.
std::vector<DirectoryEntry> list_entries(const std::filesystem::path& directory, const ListingOptions& options = {});

// The device the path lies on (links followed). Throws OsError.
std::uint64_t device_of(const std::filesystem::path& path);

// The file is not a regular file (a folder, a FIFO, a device, a socket) or
// is a pseudo file of the kernel (/proc, /sys and their kind), whose size
// says nothing about its content.
class NotRegularFileError : public OsError {
 public:
  explicit NotRegularFileError(const std::string& message) : OsError(message, ErrorKind::InvalidArgument) {}
};

// At most `limit` + 1 bytes of a regular file: opened without blocking (a
// FIFO never stalls the call) and checked before anything is read. Throws
// NotRegularFileError, or OsError when it cannot be opened or read. A result
// longer than `limit` means the file is larger than the limit.
std::string read_regular_file_prefix(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace zorvik::fs
