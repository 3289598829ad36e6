// Facts about the machine: the operating system, memory, the volume of a
// directory, the processor. General operational facts only, never serial
// numbers or network identifiers. Each call asks the system anew;
// thread-safe.
//
// Where a fact has a Windows form that is pure logic, that form is a plain
// function here too, so that it is tested on every platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/platform/os.hpp"

namespace zorvik::os {

// The operating system family the program runs on. Rules that differ per
// family take it as a parameter, defaulting to host_system().
enum class HostSystem { Windows, MacOS, Linux, Other };
HostSystem host_system();

struct MemoryStatus {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// Physical memory, total and available; 0 and 0 when the system does not
// tell. "Available" counts what can be had without swapping, reclaimable
// caches included (Windows' available physical memory; on Linux the kernel's
// MemAvailable estimate, else the free pages).
MemoryStatus memory_status();

struct DiskUsage {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // what an ordinary user may still write
  // Taken by files. Blocks the file system keeps for its administrator count
  // as neither used nor free, as the system's own disk report shows them.
  std::uint64_t used_bytes = 0;
};

// The usage of a volume from its block counts: capacity, blocks not in use
// (reserved ones among them) and blocks an ordinary user may still take.
DiskUsage disk_usage_from_blocks(std::uint64_t block_size, std::uint64_t blocks, std::uint64_t free_blocks,
                                 std::uint64_t available_blocks);

// Size and free space of the volume that holds `path`. Throws
// FileNotFoundError when the path does not exist, OsError otherwise.
DiskUsage disk_usage(const std::filesystem::path& path);

struct SystemIdentity {
  std::string name;          // "Linux", "Windows", "Darwin"; empty when unknown
  std::string release;       // the kernel or product release text
  std::string architecture;  // "x86_64", "AMD64", "aarch64"; empty when unknown
};
SystemIdentity system_identity();

// The processor's model text, trimmed; empty when the system does not tell.
std::string processor_description();

// Processors available to the program; nothing when unknown.
std::optional<int> logical_core_count();

// The count of physical cores where the system reports one cheaply (on
// Windows the NUMBER_OF_PROCESSORS variable); nothing here.
std::optional<int> physical_core_count();

// The text of /proc/cpuinfo where the system has one, bytes that are not
// UTF-8 left out; nothing on Windows or when it cannot be read.
std::optional<std::string> cpu_info_text();

// The first "model name" value of a /proc/cpuinfo text, trimmed; empty when
// there is none.
std::string cpu_model_name(std::string_view cpu_info);

// The "MemAvailable" figure of a /proc/meminfo text in bytes; nothing when it
// is missing or malformed.
std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo);

// The Windows rule for physical cores: the integer value of
// NUMBER_OF_PROCESSORS (surrounding blanks allowed), nothing when it is unset,
// not an integer or not positive.
std::optional<int> windows_physical_cores(const EnvReader& env);

}  // namespace zorvik::os
