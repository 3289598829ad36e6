#include "zorvik/models/hardware.hpp"

#include <charconv>
#include <cmath>
#include <set>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/numbers.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

constexpr auto NVIDIA_TIMEOUT = 5s;
constexpr auto VIDEO_CONTROLLER_TIMEOUT = 8s;
constexpr auto PROCESSOR_QUERY_TIMEOUT = 5s;
constexpr std::size_t MAX_CPU_NAME_CHARS = 200;

const std::vector<std::string> NVIDIA_QUERY = {"nvidia-smi", "--query-gpu=name,memory.total,memory.free,driver_version",
                                               "--format=csv,noheader,nounits"};
constexpr std::string_view VIDEO_CONTROLLER_SCRIPT =
    "Get-CimInstance Win32_VideoController | Select-Object Name,AdapterRAM,DriverVersion | ConvertTo-Json -Compress";
constexpr std::string_view PROCESSOR_SCRIPT =
    "(Get-CimInstance Win32_Processor | Select-Object -First 1 -ExpandProperty Name)";
constexpr std::string_view CPU_FEATURE_WORDS[] = {"avx", "avx2", "avx512f", "neon"};

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = text.find(separator, begin);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(begin));
      return parts;
    }
    parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

// A MiB figure as bytes, truncated; nothing unless it is a finite,
// non-negative number that fits.
std::optional<std::uint64_t> mebibytes_to_bytes(std::string_view figure) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(figure.data(), figure.data() + figure.size(), value);
  if (figure.empty() || error != std::errc() || end != figure.data() + figure.size()) return std::nullopt;
  const double bytes = value * static_cast<double>(MIB);
  if (!std::isfinite(bytes) || bytes < 0.0 || bytes >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

Json optional_json(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

std::uint64_t best_gpu_memory(const GPUDevice& gpu) {
  return gpu.free_memory_bytes.value_or(gpu.total_memory_bytes.value_or(0));
}

// AdapterRAM counts when it is a positive integer; CIM reports 0 or leaves
// it out for adapters without dedicated memory.
std::optional<std::uint64_t> adapter_memory(const Json& element) {
  const auto ram = element.find("AdapterRAM");
  if (ram == element.end() || !ram->is_number_integer()) return std::nullopt;
  if (ram->is_number_unsigned()) {
    const auto bytes = ram->get<std::uint64_t>();
    return bytes > 0 ? std::optional<std::uint64_t>(bytes) : std::nullopt;
  }
  const auto value = ram->get<long long>();
  return value > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(value)) : std::nullopt;
}

std::optional<GPUDevice> video_controller_from(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  GPUDevice device;
  device.name = text::trim(json::string_or(element, "Name"));
  if (device.name.empty()) return std::nullopt;
  AdapterKind kind = adapter_kind(device.name);
  device.vendor = std::move(kind.vendor);
  device.backends = std::move(kind.backends);
  device.total_memory_bytes = adapter_memory(element);
  device.driver = json::string_or(element, "DriverVersion");
  device.source = "windows-cim";
  return device;
}

}  // namespace

double gib_value(std::uint64_t bytes) {
  return numbers::round_decimal(static_cast<double>(bytes) / static_cast<double>(GIB), 2);
}

std::optional<double> gib_value(std::optional<std::uint64_t> bytes) {
  if (!bytes) return std::nullopt;
  return gib_value(*bytes);
}

Json GPUDevice::to_json() const {
  return Json{{"name", name},
              {"vendor", vendor},
              {"total_memory_bytes", optional_json(total_memory_bytes)},
              {"free_memory_bytes", optional_json(free_memory_bytes)},
              {"driver", driver},
              {"backends", backends},
              {"source", source},
              {"total_memory_gb", optional_json(gib_value(total_memory_bytes))},
              {"free_memory_gb", optional_json(gib_value(free_memory_bytes))}};
}

const GPUDevice* HardwareProfile::best_gpu() const {
  const GPUDevice* best = nullptr;
  for (const GPUDevice& gpu : gpus) {
    if (best == nullptr || best_gpu_memory(gpu) > best_gpu_memory(*best)) best = &gpu;
  }
  return best;
}

Json HardwareProfile::to_json() const {
  Json gpu_list = Json::array();
  for (const GPUDevice& gpu : gpus) gpu_list.push_back(gpu.to_json());
  return Json{{"os_name", os_name},
              {"os_version", os_version},
              {"architecture", architecture},
              {"cpu_name", cpu_name},
              {"physical_cores", physical_cores ? Json(*physical_cores) : Json(nullptr)},
              {"logical_cores", logical_cores},
              {"cpu_features", cpu_features},
              {"total_memory_bytes", total_memory_bytes},
              {"available_memory_bytes", available_memory_bytes},
              {"disk_total_bytes", disk_total_bytes},
              {"disk_free_bytes", disk_free_bytes},
              {"gpus", std::move(gpu_list)},
              {"runtime_backends", runtime_backends},
              {"metadata_only", metadata_only},
              {"total_memory_gb", total_memory_gb()},
              {"available_memory_gb", available_memory_gb()},
              {"disk_total_gb", gib_value(disk_total_bytes)},
              {"disk_free_gb", disk_free_gb()},
              {"privacy", PRIVACY_TEXT_AR},
              {"privacy_ar", PRIVACY_TEXT_AR},
              {"privacy_en", PRIVACY_TEXT_EN}};
}

std::optional<std::string> run_command_for_output(const std::vector<std::string>& arguments,
                                                  std::chrono::seconds timeout) {
  process::ProcessOptions options;
  options.timeout = timeout;
  try {
    const auto result = process::run(arguments, options);
    if (!result.succeeded()) return std::nullopt;
    return text::sanitize_utf8(result.standard_output);
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool is_on_search_path(std::string_view name) { return process::find_program(name).has_value(); }

HardwareInspector::HardwareInspector(std::filesystem::path disk_root, HardwareProbes probes)
    : disk_root_(std::move(disk_root)), probes_(std::move(probes)) {}

HardwareInspector::HardwareInspector() : HardwareInspector(os::home_directory()) {}

HardwareProfile HardwareInspector::inspect() const {
  HardwareProfile profile;
  const os::MemoryStatus memory = os::memory_status();
  profile.total_memory_bytes = memory.total_bytes;
  profile.available_memory_bytes = memory.available_bytes;
  const os::DiskUsage disk = os::disk_usage(disk_root_);
  profile.disk_total_bytes = disk.total_bytes;
  profile.disk_free_bytes = disk.free_bytes;

  const os::SystemIdentity identity = os::system_identity();
  profile.os_name = identity.name.empty() ? "Unknown" : identity.name;
  profile.os_version = identity.release;
  profile.architecture = identity.architecture.empty() ? "unknown" : identity.architecture;

  std::vector<GPUDevice> nvidia = nvidia_devices();  // first: the probes run in this order
  profile.gpus = merge_gpus(std::move(nvidia), video_controllers());
  profile.runtime_backends = runtime_backends(profile.gpus, probes_.host, profile.architecture);

  profile.cpu_name = cpu_name(os::processor_description(), profile.architecture);
  profile.physical_cores = os::physical_core_count();
  profile.logical_cores = os::logical_core_count().value_or(1);
  if (probes_.host != os::HostSystem::Windows) {
    if (const auto info = os::cpu_info_text()) profile.cpu_features = cpu_features(*info);
  }
  return profile;
}

std::vector<GPUDevice> HardwareInspector::nvidia_devices() const {
  if (!probes_.has_program("nvidia-smi")) return {};
  const auto output = probes_.run_command(NVIDIA_QUERY, NVIDIA_TIMEOUT);
  if (!output) return {};
  return parse_nvidia_smi(*output);
}

std::vector<GPUDevice> HardwareInspector::video_controllers() const {
  if (probes_.host != os::HostSystem::Windows) return {};
  const auto shell = powershell();
  if (!shell) return {};
  const auto output =
      probes_.run_command({*shell, "-NoProfile", "-NonInteractive", "-Command", std::string(VIDEO_CONTROLLER_SCRIPT)},
                          VIDEO_CONTROLLER_TIMEOUT);
  if (!output) return {};
  return parse_video_controllers(*output);
}

std::string HardwareInspector::cpu_name(std::string_view description, std::string_view architecture) const {
  std::string name = text::trim(description);
  if (!name.empty()) return name;
  if (probes_.host == os::HostSystem::Windows) {
    if (const auto shell = powershell()) {
      const auto output =
          probes_.run_command({*shell, "-NoProfile", "-NonInteractive", "-Command", std::string(PROCESSOR_SCRIPT)},
                              PROCESSOR_QUERY_TIMEOUT);
      if (output) name = text::cut(text::trim(*output), MAX_CPU_NAME_CHARS);
    }
  }
  return name.empty() ? std::string(architecture) : name;
}

std::optional<std::string> HardwareInspector::powershell() const {
  for (const char* shell : {"pwsh", "powershell"}) {
    if (probes_.has_program(shell)) return std::string(shell);
  }
  return std::nullopt;
}

std::vector<GPUDevice> parse_nvidia_smi(std::string_view output) {
  std::vector<GPUDevice> devices;
  for (std::string_view line : split(output, '\n')) {
    const auto raw_parts = split(line, ',');
    if (raw_parts.size() != 4) continue;
    std::vector<std::string> parts;
    for (std::string_view part : raw_parts) parts.push_back(text::trim(part));
    const auto total = mebibytes_to_bytes(parts[1]);
    const auto free = mebibytes_to_bytes(parts[2]);
    if (!total || !free) continue;
    GPUDevice device;
    device.name = parts[0];
    device.vendor = "NVIDIA";
    device.total_memory_bytes = total;
    device.free_memory_bytes = free;
    device.driver = parts[3];
    device.backends = {"cuda", "vulkan"};
    device.source = "nvidia-smi";
    devices.push_back(std::move(device));
  }
  return devices;
}

std::vector<GPUDevice> parse_video_controllers(std::string_view output) {
  const std::string trimmed = text::trim(output);
  if (trimmed.empty()) return {};
  const auto document = json::try_parse(trimmed);
  if (!document) return {};
  const Json elements = document->is_array() ? *document : Json::array({*document});
  std::vector<GPUDevice> devices;
  for (const Json& element : elements) {
    if (auto device = video_controller_from(element)) devices.push_back(std::move(*device));
  }
  return devices;
}

AdapterKind adapter_kind(std::string_view name) {
  const std::string lower = text::to_lower(name);
  if (contains(lower, "nvidia")) return {"NVIDIA", {"cuda", "vulkan"}};
  if (contains(lower, "amd") || contains(lower, "radeon")) return {"AMD", {"rocm", "vulkan"}};
  if (contains(lower, "intel")) return {"Intel", {"sycl", "vulkan"}};
  return {"Unknown", {"vulkan"}};
}

std::vector<GPUDevice> merge_gpus(std::vector<GPUDevice> nvidia, const std::vector<GPUDevice>& controllers) {
  std::set<std::string> known;
  for (const GPUDevice& gpu : nvidia) known.insert(text::fold_case(gpu.name));
  for (const GPUDevice& controller : controllers) {
    if (known.insert(text::fold_case(controller.name)).second) nvidia.push_back(controller);
  }
  return nvidia;
}

std::vector<std::string> runtime_backends(const std::vector<GPUDevice>& gpus, os::HostSystem host,
                                          std::string_view architecture) {
  std::set<std::string> backends{"cpu"};
  for (const GPUDevice& gpu : gpus) backends.insert(gpu.backends.begin(), gpu.backends.end());
  const std::string machine = text::to_lower(architecture);
  if (host == os::HostSystem::MacOS && (machine == "arm64" || machine == "aarch64")) backends.insert("metal");
  return {backends.begin(), backends.end()};
}

std::vector<std::string> cpu_features(std::string_view cpu_info) {
  const std::string lower = text::to_lower(cpu_info);
  std::vector<std::string> features;
  for (std::string_view word : CPU_FEATURE_WORDS) {
    if (contains(lower, word)) features.emplace_back(word);
  }
  return features;
}

}  // namespace zorvik
