// The hardware inspector: a small, bounded picture of this machine (operating
// system, processor, memory, free disk at one directory, graphics adapters
// with their memory and compute back-ends) from which local models are
// recommended, ranked and benchmarked. It collects general operational facts
// only, never serial numbers or network identifiers.
//
// The facts come from the platform layer and from at most three short
// external commands with time-outs (nvidia-smi; on Windows, the video
// controller and processor queries through PowerShell). Every probe degrades
// instead of failing: a missing tool, a failing or slow command or output that
// cannot be read leaves its facts empty. Only a disk that cannot be measured
// fails an inspection.
//
// Records are plain values. HardwareInspector is immutable; inspect() may run
// on several threads at once when its command runner allows that (the
// default one does).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/json_fwd.hpp"
#include "zorvik/platform/system_info.hpp"

namespace zorvik {

inline constexpr std::uint64_t GIB = 1073741824;
inline constexpr std::uint64_t MIB = 1048576;

// bytes / GIB rounded to two decimals (ties to even); nothing for an absent
// size.
double gib_value(std::uint64_t bytes);
std::optional<double> gib_value(std::optional<std::uint64_t> bytes);

// The fixed statements that travel with every profile shown or sent.
inline constexpr std::string_view PRIVACY_TEXT_AR = "بيانات تشغيلية عامة فقط؛ لا أرقام تسلسلية أو معرفات شبكة";
inline constexpr std::string_view PRIVACY_TEXT_EN =
    "General operational data only; no unique device or network identifiers";

struct GPUDevice {
  std::string name;
  std::string vendor;  // "NVIDIA", "AMD", "Intel" or "Unknown"
  std::optional<std::uint64_t> total_memory_bytes;
  std::optional<std::uint64_t> free_memory_bytes;  // only the NVIDIA probe knows it
  std::string driver;
  std::vector<std::string> backends;  // of "cuda", "rocm", "sycl", "vulkan"
  std::string source = "os";          // "nvidia-smi" or "windows-cim"

  // Every field under its name (absent sizes as null), then
  // "total_memory_gb" and "free_memory_gb".
  Json to_json() const;
};

struct HardwareProfile {
  std::string os_name;
  std::string os_version;
  std::string architecture;
  std::string cpu_name;
  std::optional<int> physical_cores;
  int logical_cores = 1;
  std::vector<std::string> cpu_features;
  std::uint64_t total_memory_bytes = 0;
  std::uint64_t available_memory_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  std::uint64_t disk_free_bytes = 0;
  std::vector<GPUDevice> gpus;
  std::vector<std::string> runtime_backends;  // sorted, each once; "cpu" always
  bool metadata_only = true;

  double total_memory_gb() const { return gib_value(total_memory_bytes); }
  double available_memory_gb() const { return gib_value(available_memory_bytes); }
  double disk_free_gb() const { return gib_value(disk_free_bytes); }

  // The GPU with the most free memory (its total memory when the free figure
  // is absent, 0 when both are); the earlier one on a tie; nothing without
  // GPUs. The pointer is into `gpus`.
  const GPUDevice* best_gpu() const;

  // Every field under its name (GPUs in their JSON form), then
  // "total_memory_gb", "available_memory_gb", "disk_total_gb",
  // "disk_free_gb", "privacy", "privacy_ar" and "privacy_en".
  Json to_json() const;
};

// Runs an external command (program first) with a time-out and returns its
// standard output, or nothing when it could not be started, exited with a
// non-zero status or ran out of time.
using CommandRunner =
    std::function<std::optional<std::string>(const std::vector<std::string>& arguments, std::chrono::seconds timeout)>;

// Whether a program is on the search path.
using ProgramFinder = std::function<bool(std::string_view name)>;

// The real runner: a child process without a shell, output decoded as UTF-8
// with bad bytes replaced, the process group killed at the time-out.
std::optional<std::string> run_command_for_output(const std::vector<std::string>& arguments,
                                                  std::chrono::seconds timeout);
bool is_on_search_path(std::string_view name);

// What the inspector asks outside the platform's own calls; replaceable so
// that recorded command outputs and other systems' rules can be tested.
struct HardwareProbes {
  CommandRunner run_command = run_command_for_output;
  ProgramFinder has_program = is_on_search_path;
  os::HostSystem host = os::host_system();
};

class HardwareInspector {
 public:
  // `disk_root` is the directory whose volume is measured (the program passes
  // the application home).
  explicit HardwareInspector(std::filesystem::path disk_root, HardwareProbes probes = {});
  // Measures the volume of the user's home directory.
  HardwareInspector();

  // Collects the profile; may take several seconds (external commands).
  // Throws OsError (FileNotFoundError for a missing directory) when the disk
  // of `disk_root` cannot be measured; nothing else fails it.
  HardwareProfile inspect() const;

  // The adapters reported by nvidia-smi; none when it is not on the search
  // path, fails or times out (5 seconds).
  std::vector<GPUDevice> nvidia_devices() const;

  // Windows video controllers through PowerShell's CIM query (8 seconds);
  // none on other systems or without a PowerShell.
  std::vector<GPUDevice> video_controllers() const;

  // The processor name from the platform's description; on Windows with an
  // empty description, PowerShell's processor query (5 seconds) cut to 200
  // characters; else, or when all of that is empty, the architecture.
  std::string cpu_name(std::string_view description, std::string_view architecture) const;

 private:
  std::optional<std::string> powershell() const;

  std::filesystem::path disk_root_;
  HardwareProbes probes_;
};

// The pure rules of the inspection, public so that each is tested alone.

// Devices from `nvidia-smi --query-gpu=name,memory.total,memory.free,
// driver_version --format=csv,noheader,nounits` output: lines of exactly four
// comma-separated parts with the memory figures in MiB; other lines skipped.
std::vector<GPUDevice> parse_nvidia_smi(std::string_view output);

// Devices from the JSON of the CIM video controller query (one object or a
// list; empty output is an empty list); output that is not JSON gives none.
std::vector<GPUDevice> parse_video_controllers(std::string_view output);

struct AdapterKind {
  std::string vendor;
  std::vector<std::string> backends;
};
// Vendor and back-ends from an adapter's name, compared case-insensitively.
AdapterKind adapter_kind(std::string_view name);

// The NVIDIA devices, then each video controller whose name (compared
// case-insensitively) is not already in the list.
std::vector<GPUDevice> merge_gpus(std::vector<GPUDevice> nvidia, const std::vector<GPUDevice>& controllers);

// "cpu", every GPU's back-ends and, on an arm64 Mac, "metal"; sorted, each
// once.
std::vector<std::string> runtime_backends(const std::vector<GPUDevice>& gpus, os::HostSystem host,
                                          std::string_view architecture);

// Which of "avx", "avx2", "avx512f", "neon" occur in a /proc/cpuinfo text,
// case-insensitively, in that order.
std::vector<std::string> cpu_features(std::string_view cpu_info);

}  // namespace zorvik
