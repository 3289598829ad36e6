/*
 * Answers the machine queries of system_info.hpp on POSIX systems from sysconf, statvfs, uname and
 * the /proc files, passing raw texts and block counts to the platform-independent parsers in
 * system_info.cpp. Each call reads the system afresh and keeps no state between calls. Where a
 * figure cannot be had, memory falls back to zeros or free pages, identity to empty texts and core
 * counts to nothing; only disk_usage throws.
 */
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/system_info.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik::os {
namespace {

// sysconf returns -1 when it cannot tell, so a non-positive count or size becomes 0, which
// memory_status reads as "not told".
std::uint64_t pages_to_bytes(long pages, long page_size) {
  if (pages <= 0 || page_size <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

#if defined(__APPLE__)
constexpr HostSystem HOST = HostSystem::MacOS;
#elif defined(__linux__)
constexpr HostSystem HOST = HostSystem::Linux;
#else
constexpr HostSystem HOST = HostSystem::Other;
#endif

}  // namespace

HostSystem host_system() { return HOST; }

MemoryStatus memory_status() {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t total = pages_to_bytes(::sysconf(_SC_PHYS_PAGES), page_size);
  // With no total both figures stay 0, as the header promises, rather than reporting available
  // memory without a total.
  if (total == 0) return {};
  // Free pages alone leave out the page cache the kernel gives back on
  // demand; MemAvailable counts it, as Windows' available memory does.
  std::optional<std::uint64_t> available;
  if (const auto meminfo = fs::try_read_file("/proc/meminfo")) available = meminfo_available_bytes(*meminfo);
  // When /proc/meminfo cannot be read or its figure is malformed, the free pages stand in.
  if (!available) available = pages_to_bytes(::sysconf(_SC_AVPHYS_PAGES), page_size);
  // Capped at the total, so a /proc figure above physical memory never reports more than exists.
  return MemoryStatus{total, std::min(*available, total)};
}

DiskUsage disk_usage(const std::filesystem::path& path) {
  struct statvfs info {};
  // ENOENT becomes FileNotFoundError and every other failure OsError; both messages carry the path
  // and the system's text.
  if (::statvfs(path.c_str(), &info) != 0) {
    const std::string message = "cannot measure the volume of " + path.string() + ": " + std::strerror(errno);
    if (errno == ENOENT) throw FileNotFoundError(message);
    throw OsError(message);
  }
  // statvfs counts its blocks in units of f_frsize, so that is the size multiplied by the block
  // counts.
  return disk_usage_from_blocks(info.f_frsize, info.f_blocks, info.f_bfree, info.f_bavail);
}

SystemIdentity system_identity() {
  struct utsname names {};
  if (::uname(&names) != 0) return {};
  return SystemIdentity{names.sysname, names.release, names.machine};
}

std::string processor_description() {
  const auto info = cpu_info_text();
  return info ? cpu_model_name(*info) : "";
}

std::optional<int> logical_core_count() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return std::nullopt;
  return static_cast<int>(count);
}

// Always nothing on POSIX; only the Windows rule reads a cheap core count.
std::optional<int> physical_core_count() { return std::nullopt; }

std::optional<std::string> cpu_info_text() {
  auto bytes = fs::try_read_file("/proc/cpuinfo");
  if (!bytes) return std::nullopt;
  // Bytes that are not UTF-8 are dropped rather than replaced: the text is
  // only searched for ASCII words.
  std::string clean = text::sanitize_utf8(*bytes);
  // The three bytes are the UTF-8 form of U+FFFD; the search resumes at the same offset because
  // erase closes the gap, and replacement characters genuinely present in the file go too.
  const std::string replacement = "\xEF\xBF\xBD";
  for (auto found = clean.find(replacement); found != std::string::npos; found = clean.find(replacement, found)) {
    clean.erase(found, replacement.size());
  }
  return clean;
}

}  // namespace zorvik::os
