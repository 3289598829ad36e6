#include "zorvik/models/hardware.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fakes/temp_home.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// Plays recorded outputs by program name and records every call.
struct RecordedCommands {
  std::map<std::string, std::optional<std::string>> outputs;
  std::vector<std::string> programs_present;
  struct Call {
    std::vector<std::string> arguments;
    std::chrono::seconds timeout;
  };
  std::vector<Call> calls;

  HardwareProbes probes(os::HostSystem host) {
    HardwareProbes probes;
    probes.host = host;
    probes.has_program = [this](std::string_view name) {
      return std::find(programs_present.begin(), programs_present.end(), name) != programs_present.end();
    };
    probes.run_command = [this](const std::vector<std::string>& arguments, std::chrono::seconds timeout) {
      calls.push_back({arguments, timeout});
      const auto found = outputs.find(arguments.front());
      return found == outputs.end() ? std::nullopt : found->second;
    };
    return probes;
  }
};

GPUDevice gpu(std::string name, std::optional<std::uint64_t> total, std::optional<std::uint64_t> free) {
  GPUDevice device;
  device.name = std::move(name);
  device.total_memory_bytes = total;
  device.free_memory_bytes = free;
  return device;
}

TEST(HardwareParsingTest, NvidiaSmiLines) {
  struct Case {
    std::string label;
    std::string output;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"one device", "NVIDIA GeForce RTX 4090, 24564, 23000, 550.54.14\n", {"NVIDIA GeForce RTX 4090"}},
      {"two devices, CRLF, blank line",
       "A100, 81920, 80000, 535.1\r\n\r\nT4 , 15360 , 15000 , 535.1\r\n",
       {"A100", "T4"}},
      {"memory not numbers", "RTX, [N/A], [N/A], 550.1\n", {}},
      {"five parts", "RTX, 8192, 8000, 550.1, extra\n", {}},
      {"three parts", "RTX, 8192, 8000\n", {}},
      {"negative or not finite", "A, -1, 100, 1\nB, nan, 100, 1\nC, 100, inf, 1\n", {}},
      {"mixed good and bad", "bad line\nGood, 1024, 512, 1\n", {"Good"}},
      {"empty output", "", {}},
      {"error text instead of a table", "NVIDIA-SMI has failed because it couldn't communicate with the driver.\n", {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> names;
    for (const GPUDevice& device : parse_nvidia_smi(row.output)) names.push_back(device.name);
    EXPECT_EQ(names, row.names);
  }

  const auto devices = parse_nvidia_smi("NVIDIA GeForce RTX 4090, 24564, 23000, 550.54.14\nHalf, 1024.5, 0, 1");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].vendor, "NVIDIA");
  EXPECT_EQ(devices[0].total_memory_bytes, 25757220864u);
  EXPECT_EQ(devices[0].free_memory_bytes, 24117248000u);
  EXPECT_EQ(devices[0].driver, "550.54.14");
  EXPECT_EQ(devices[0].backends, (std::vector<std::string>{"cuda", "vulkan"}));
  EXPECT_EQ(devices[0].source, "nvidia-smi");
  EXPECT_EQ(devices[1].total_memory_bytes, 1074266112u);  // 1024.5 MiB, truncated
  EXPECT_EQ(devices[1].free_memory_bytes, 0u);
}

TEST(HardwareParsingTest, VideoControllerJson) {
  struct Expected {
    std::string name;
    std::string vendor;
    std::optional<std::uint64_t> total;
    std::string driver;
  };
  struct Case {
    std::string label;
    std::string output;
    std::vector<Expected> devices;
  };
  const Case cases[] = {
      {"list",
       R"([{"Name":"AMD Radeon RX 7900 XTX","AdapterRAM":4293918720,"DriverVersion":"31.0.24027.1012"},)"
       R"({"Name":"Microsoft Basic Display Adapter","AdapterRAM":0,"DriverVersion":"10.0.1"}])",
       {{"AMD Radeon RX 7900 XTX", "AMD", 4293918720u, "31.0.24027.1012"},
        {"Microsoft Basic Display Adapter", "Unknown", std::nullopt, "10.0.1"}}},
      {"single object",
       R"({"Name":" Intel(R) UHD Graphics 770 ","AdapterRAM":1073741824})",
       {{"Intel(R) UHD Graphics 770", "Intel", 1073741824u, ""}}},
      {"empty output", "", {}},
      {"blank output", " \r\n", {}},
      {"not JSON", "Get-CimInstance : Access denied", {}},
      {"truncated", R"([{"Name":"AMD Radeon)", {}},
      {"elements without a usable name", R"([1,"x",null,{"Name":"  "},{"Name":5},{"AdapterRAM":5}])", {}},
      {"odd memory and driver values",
       R"([{"Name":"A","AdapterRAM":-5,"DriverVersion":null},{"Name":"B","AdapterRAM":1.5e9},{"Name":"C","AdapterRAM":true}])",
       {{"A", "Unknown", std::nullopt, ""}, {"B", "Unknown", std::nullopt, ""}, {"C", "Unknown", std::nullopt, ""}}},
      {"a number", "42", {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    const auto devices = parse_video_controllers(row.output);
    ASSERT_EQ(devices.size(), row.devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
      EXPECT_EQ(devices[i].name, row.devices[i].name);
      EXPECT_EQ(devices[i].vendor, row.devices[i].vendor);
      EXPECT_EQ(devices[i].total_memory_bytes, row.devices[i].total);
      EXPECT_FALSE(devices[i].free_memory_bytes.has_value());
      EXPECT_EQ(devices[i].driver, row.devices[i].driver);
      EXPECT_EQ(devices[i].source, "windows-cim");
    }
  }
}

TEST(HardwareRulesTest, VendorFromAdapterName) {
  struct Case {
    std::string name;
    std::string vendor;
    std::vector<std::string> backends;
  };
  const Case cases[] = {
      {"NVIDIA GeForce RTX 3060", "NVIDIA", {"cuda", "vulkan"}},
      {"nvidia quadro", "NVIDIA", {"cuda", "vulkan"}},
      {"AMD Radeon(TM) Graphics", "AMD", {"rocm", "vulkan"}},
      {"Radeon Pro W6800", "AMD", {"rocm", "vulkan"}},
      {"Intel(R) Arc(TM) A770", "Intel", {"sycl", "vulkan"}},
      {"Microsoft Basic Display Adapter", "Unknown", {"vulkan"}},
      {"", "Unknown", {"vulkan"}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const AdapterKind kind = adapter_kind(row.name);
    EXPECT_EQ(kind.vendor, row.vendor);
    EXPECT_EQ(kind.backends, row.backends);
  }
}

TEST(HardwareRulesTest, BackendsAndCpuFeatures) {
  GPUDevice nvidia = gpu("N", 1, 1);
  nvidia.backends = {"vulkan", "cuda"};
  GPUDevice intel = gpu("I", 1, std::nullopt);
  intel.backends = {"sycl", "vulkan"};
  using Backends = std::vector<std::string>;
  EXPECT_EQ(runtime_backends({}, os::HostSystem::Linux, "x86_64"), Backends{"cpu"});
  EXPECT_EQ(runtime_backends({nvidia, intel}, os::HostSystem::Windows, "AMD64"),
            (Backends{"cpu", "cuda", "sycl", "vulkan"}));
  EXPECT_EQ(runtime_backends({}, os::HostSystem::MacOS, "ARM64"), (Backends{"cpu", "metal"}));
  EXPECT_EQ(runtime_backends({}, os::HostSystem::MacOS, "x86_64"), Backends{"cpu"});
  EXPECT_EQ(runtime_backends({}, os::HostSystem::Linux, "aarch64"), Backends{"cpu"});

  struct Case {
    std::string info;
    Backends features;
  };
  const Case cases[] = {
      {"flags\t: fpu sse AVX2 fma", {"avx", "avx2"}},
      {"flags : avx avx512f", {"avx", "avx512f"}},
      {"Features : fp asimd neon", {"neon"}},
      {"flags : sse4_2", {}},
      {"", {}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.info);
    EXPECT_EQ(cpu_features(row.info), row.features);
  }
}

TEST(HardwareRulesTest, MergeListsAnAdapterSeenByBothProbesOnce) {
  GPUDevice from_nvidia = gpu("NVIDIA GeForce RTX 3060", 12884901888u, 11534336000u);
  from_nvidia.source = "nvidia-smi";
  const auto merged = merge_gpus({from_nvidia}, {gpu("nvidia geforce rtx 3060", 4293918720u, std::nullopt),
                                                 gpu("Intel(R) UHD Graphics 770", std::nullopt, std::nullopt)});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].source, "nvidia-smi");
  EXPECT_EQ(merged[0].free_memory_bytes, 11534336000u);
  EXPECT_EQ(merged[1].name, "Intel(R) UHD Graphics 770");
}

TEST(HardwareRulesTest, BestGpu) {
  HardwareProfile profile;
  EXPECT_EQ(profile.best_gpu(), nullptr);
  profile.gpus = {gpu("eight total two free", 8 * GIB, 2 * GIB), gpu("six total", 6 * GIB, std::nullopt)};
  ASSERT_NE(profile.best_gpu(), nullptr);
  EXPECT_EQ(profile.best_gpu()->name, "six total");
  profile.gpus = {gpu("first", std::nullopt, std::nullopt), gpu("second", std::nullopt, std::nullopt),
                  gpu("third", 4 * GIB, 4 * GIB), gpu("fourth", 4 * GIB, 4 * GIB)};
  EXPECT_EQ(profile.best_gpu()->name, "third");
}

TEST(HardwareInspectorTest, WindowsProbesFromRecordedOutputs) {
  testing::TempDir disk;
  RecordedCommands commands;
  commands.programs_present = {"nvidia-smi", "powershell"};
  commands.outputs["nvidia-smi"] = "NVIDIA GeForce RTX 3060, 12288, 11000, 551.61\n";
  commands.outputs["powershell"] =
      R"([{"Name":"NVIDIA GeForce RTX 3060","AdapterRAM":4293918720,"DriverVersion":"31.0.15.5161"},)"
      R"({"Name":"Intel(R) UHD Graphics 770","AdapterRAM":1073741824,"DriverVersion":"31.0.101.4502"}])";
  const HardwareInspector inspector(disk.path(), commands.probes(os::HostSystem::Windows));
  const HardwareProfile profile = inspector.inspect();

  ASSERT_EQ(profile.gpus.size(), 2u);
  EXPECT_EQ(profile.gpus[0].source, "nvidia-smi");
  EXPECT_EQ(profile.gpus[0].total_memory_bytes, 12288 * MIB);
  EXPECT_EQ(profile.gpus[1].vendor, "Intel");
  EXPECT_EQ(profile.runtime_backends, (std::vector<std::string>{"cpu", "cuda", "sycl", "vulkan"}));
  EXPECT_TRUE(profile.cpu_features.empty());
  EXPECT_EQ(profile.best_gpu()->name, "NVIDIA GeForce RTX 3060");

  ASSERT_GE(commands.calls.size(), 2u);
  EXPECT_LE(commands.calls.size(), 3u);
  EXPECT_EQ(commands.calls[0].arguments,
            (std::vector<std::string>{"nvidia-smi", "--query-gpu=name,memory.total,memory.free,driver_version",
                                      "--format=csv,noheader,nounits"}));
  EXPECT_EQ(commands.calls[0].timeout, 5s);
  EXPECT_EQ(commands.calls[1].arguments,
            (std::vector<std::string>{"powershell", "-NoProfile", "-NonInteractive", "-Command",
                                      "Get-CimInstance Win32_VideoController | Select-Object "
                                      "Name,AdapterRAM,DriverVersion | ConvertTo-Json -Compress"}));
  EXPECT_EQ(commands.calls[1].timeout, 8s);
}

TEST(HardwareInspectorTest, FailingOrMissingToolsGiveNoDevices) {
  testing::TempDir disk;
  struct Case {
    std::string label;
    os::HostSystem host;
    std::vector<std::string> present;
    std::map<std::string, std::optional<std::string>> outputs;
    std::size_t expected_calls;
  };
  const Case cases[] = {
      {"no tools on the path", os::HostSystem::Windows, {}, {}, 0},
      {"both fail",
       os::HostSystem::Windows,
       {"nvidia-smi", "powershell", "pwsh"},
       {{"nvidia-smi", std::nullopt}, {"pwsh", std::nullopt}},
       2},
      {"both malformed",
       os::HostSystem::Windows,
       {"nvidia-smi", "pwsh"},
       {{"nvidia-smi", "garbage\x01\x02"}, {"pwsh", "{\"Name\": "}},
       2},
      {"PowerShell is not asked on other systems",
       os::HostSystem::Linux,
       {"nvidia-smi", "pwsh", "powershell"},
       {{"nvidia-smi", "Failed to initialize NVML: Driver/library version mismatch"}},
       1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    RecordedCommands commands;
    commands.programs_present = row.present;
    commands.outputs = row.outputs;
    const HardwareProfile profile = HardwareInspector(disk.path(), commands.probes(row.host)).inspect();
    EXPECT_TRUE(profile.gpus.empty());
    EXPECT_EQ(profile.runtime_backends, std::vector<std::string>{"cpu"});
    EXPECT_EQ(profile.best_gpu(), nullptr);
    // The processor query runs only where the processor has no description.
    std::size_t device_calls = 0;
    for (const auto& call : commands.calls) {
      if (call.arguments.back().find("Win32_Processor") != std::string::npos) continue;
      ++device_calls;
      if (call.arguments.front() != "nvidia-smi") {
        EXPECT_EQ(call.arguments.front(), "pwsh");  // preferred over powershell
      }
    }
    EXPECT_EQ(device_calls, row.expected_calls);
  }
}

TEST(HardwareInspectorTest, CpuNameRule) {
  const std::string long_name(300, 'x');
  struct Case {
    std::string label;
    os::HostSystem host;
    std::string description;
    std::vector<std::string> present;
    std::optional<std::string> output;
    std::string expected;
  };
  const Case cases[] = {
      {"description wins",
       os::HostSystem::Windows,
       "  Intel64 Family 6 ",
       {"powershell"},
       "unused",
       "Intel64 Family 6"},
      {"empty elsewhere: architecture", os::HostSystem::Linux, "", {"powershell"}, "unused", "x86_64"},
      {"Windows query",
       os::HostSystem::Windows,
       "",
       {"powershell"},
       "  13th Gen Intel(R) Core(TM) i7\r\n",
       "13th Gen Intel(R) Core(TM) i7"},
      {"query cut to 200", os::HostSystem::Windows, "", {"pwsh"}, long_name, long_name.substr(0, 200)},
      {"query fails", os::HostSystem::Windows, "", {"pwsh"}, std::nullopt, "x86_64"},
      {"query says nothing", os::HostSystem::Windows, "", {"pwsh"}, " \n", "x86_64"},
      {"no shell", os::HostSystem::Windows, "", {}, "unused", "x86_64"},
  };
  testing::TempDir disk;
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    RecordedCommands commands;
    commands.programs_present = row.present;
    commands.outputs = {{"pwsh", row.output}, {"powershell", row.output}};
    const HardwareInspector inspector(disk.path(), commands.probes(row.host));
    EXPECT_EQ(inspector.cpu_name(row.description, "x86_64"), row.expected);
    for (const auto& call : commands.calls) EXPECT_EQ(call.timeout, 5s);
  }
}

TEST(HardwareInspectorTest, ThisMachine) {
  testing::TempDir disk;
  const HardwareProfile profile = HardwareInspector(disk.path()).inspect();
  EXPECT_EQ(profile.os_name, "Linux");
  EXPECT_FALSE(profile.os_version.empty());
  EXPECT_FALSE(profile.cpu_name.empty());
  EXPECT_GE(profile.logical_cores, 1);
  EXPECT_FALSE(profile.physical_cores.has_value());
  EXPECT_GT(profile.total_memory_bytes, 0u);
  EXPECT_GT(profile.disk_total_bytes, 0u);
  EXPECT_TRUE(profile.metadata_only);
  EXPECT_EQ(profile.runtime_backends.front(), "cpu");

  EXPECT_THROW(HardwareInspector(disk.path() / "missing").inspect(), FileNotFoundError);
}

TEST(HardwareInspectorTest, RealRunnerStopsAHangingCommand) {
  EXPECT_EQ(run_command_for_output({"sh", "-c", "printf 'ok\\377'"}, 5s), "ok\xEF\xBF\xBD");
  EXPECT_EQ(run_command_for_output({"sh", "-c", "echo partial; exit 2"}, 5s), std::nullopt);
  EXPECT_EQ(run_command_for_output({"zorvik-no-such-tool"}, 5s), std::nullopt);
  EXPECT_EQ(run_command_for_output({"sh", "-c", "echo early; sleep 30"}, 1s), std::nullopt);
  EXPECT_TRUE(is_on_search_path("sh"));
  EXPECT_FALSE(is_on_search_path("zorvik-no-such-tool"));
}

TEST(HardwareProfileTest, JsonForm) {
  HardwareProfile profile;
  profile.os_name = "Windows";
  profile.os_version = "11";
  profile.architecture = "AMD64";
  profile.cpu_name = "CPU";
  profile.physical_cores = 8;
  profile.logical_cores = 16;
  profile.cpu_features = {};
  profile.total_memory_bytes = 34359738368u;      // 32 GiB
  profile.available_memory_bytes = 17179869184u;  // 16 GiB
  profile.disk_total_bytes = 1099511627776u;      // 1 TiB
  profile.disk_free_bytes = 5368709;              // 0.005 GiB: rounds to 0.0
  GPUDevice device = gpu("Radeon", std::nullopt, std::nullopt);
  device.vendor = "AMD";
  device.backends = {"rocm", "vulkan"};
  device.source = "windows-cim";
  profile.gpus = {device, gpu("NVIDIA", 25757220864u, 24117248000u)};
  profile.runtime_backends = {"cpu", "rocm", "vulkan"};

  const Json json = profile.to_json();
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"os_name",
                                            "os_version",
                                            "architecture",
                                            "cpu_name",
                                            "physical_cores",
                                            "logical_cores",
                                            "cpu_features",
                                            "total_memory_bytes",
                                            "available_memory_bytes",
                                            "disk_total_bytes",
                                            "disk_free_bytes",
                                            "gpus",
                                            "runtime_backends",
                                            "metadata_only",
                                            "total_memory_gb",
                                            "available_memory_gb",
                                            "disk_total_gb",
                                            "disk_free_gb",
                                            "privacy",
                                            "privacy_ar",
                                            "privacy_en"}));
  EXPECT_EQ(json["total_memory_gb"], 32.0);
  EXPECT_EQ(json["available_memory_gb"], 16.0);
  EXPECT_EQ(json["disk_total_gb"], 1024.0);
  EXPECT_EQ(json["disk_free_gb"], 0.0);
  EXPECT_EQ(json["physical_cores"], 8);
  EXPECT_EQ(json["metadata_only"], true);
  EXPECT_EQ(json["privacy"], "بيانات تشغيلية عامة فقط؛ لا أرقام تسلسلية أو معرفات شبكة");
  EXPECT_EQ(json["privacy_ar"], json["privacy"]);
  EXPECT_EQ(json["privacy_en"], "General operational data only; no unique device or network identifiers");
  EXPECT_EQ(json::dump(json["gpus"][0]),
            R"({"name":"Radeon","vendor":"AMD","total_memory_bytes":null,"free_memory_bytes":null,"driver":"",)"
            R"("backends":["rocm","vulkan"],"source":"windows-cim","total_memory_gb":null,"free_memory_gb":null})");
  EXPECT_EQ(json["gpus"][1]["total_memory_gb"], 23.99);
  EXPECT_EQ(json["gpus"][1]["free_memory_gb"], 22.46);

  profile.physical_cores.reset();
  EXPECT_TRUE(profile.to_json()["physical_cores"].is_null());
}

}  // namespace
}  // namespace zorvik
