#include "zorvik/platform/system_info.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_home.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/numbers.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

TEST(NumbersTest, RoundsTiesToEvenOnTheStoredValue) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  const Case cases[] = {
      {2.675, 2, 2.67},  {0.125, 2, 0.12}, {0.375, 2, 0.38},  {2.5, 0, 2.0},        {3.5, 0, 4.0},
      {-1.005, 2, -1.0}, {31.26, 0, 31.0}, {23.999, 2, 24.0}, {1.23456, 4, 1.2346}, {-0.001, 2, 0.0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(std::to_string(row.value) + " to " + std::to_string(row.decimals));
    EXPECT_EQ(numbers::round_decimal(row.value, row.decimals), row.expected);
  }
}

TEST(SystemInfoTest, CpuModelNameAndWindowsCoreRule) {
  EXPECT_EQ(os::cpu_model_name("processor\t: 0\nmodel name\t: Intel(R) Xeon(R)  CPU @ 2.20GHz \nflags : avx\n"
                               "model name\t: second\n"),
            "Intel(R) Xeon(R)  CPU @ 2.20GHz");
  EXPECT_EQ(os::cpu_model_name("processor : 0\nBogoMIPS : 50.00\n"), "");

  struct Case {
    std::optional<std::string> value;
    std::optional<int> expected;
  };
  const Case cases[] = {{"8", 8},
                        {" 16 ", 16},
                        {std::nullopt, std::nullopt},
                        {"", std::nullopt},
                        {"eight", std::nullopt},
                        {"4x", std::nullopt},
                        {"0", std::nullopt},
                        {"-2", std::nullopt}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.value.value_or("<unset>"));
    const os::EnvReader env = [&row](const std::string& name) {
      return name == "NUMBER_OF_PROCESSORS" ? row.value : std::nullopt;
    };
    EXPECT_EQ(os::windows_physical_cores(env), row.expected);
  }
}

TEST(SystemInfoTest, MemAvailableFromMeminfo) {
  struct Case {
    std::string label;
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"usual", "MemTotal:       24683496 kB\nMemFree:         1000 kB\nMemAvailable:   21548640 kB\n",
       21548640ull * 1024},
      {"first line, no final line feed", "MemAvailable: 4 kB", 4096},
      {"missing", "MemTotal: 10 kB\nMemFree: 5 kB\n", std::nullopt},
      {"only inside another key", "XMemAvailable: 8 kB\n", std::nullopt},
      {"not a number", "MemAvailable: lots kB\n", std::nullopt},
      {"other unit", "MemAvailable: 8 MB\n", std::nullopt},
      {"overflow", "MemAvailable: 99999999999999999999 kB\n", std::nullopt},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(os::meminfo_available_bytes(row.text), row.expected);
  }
}

TEST(SystemInfoTest, DiskUsageCountsReservedBlocksAsNeitherUsedNorFree) {
  struct Row {
    std::uint64_t blocks, free, available;
    std::uint64_t total_bytes, used_bytes, free_bytes;
  };
  const Row rows[] = {
      {100, 78, 73, 400, 88, 292},  // 5 blocks reserved
      {100, 78, 78, 400, 88, 312},  // none reserved
      {100, 0, 0, 400, 400, 0},     // full
      {0, 0, 0, 0, 0, 0},
      {100, 120, 130, 400, 0, 400},  // counts out of range are capped
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.blocks) + "/" + std::to_string(row.free) + "/" + std::to_string(row.available));
    const os::DiskUsage usage = os::disk_usage_from_blocks(4, row.blocks, row.free, row.available);
    EXPECT_EQ(usage.total_bytes, row.total_bytes);
    EXPECT_EQ(usage.used_bytes, row.used_bytes);
    EXPECT_EQ(usage.free_bytes, row.free_bytes);
  }
}

TEST(SystemInfoTest, ThisMachineReportsItsFacts) {
  const auto memory = os::memory_status();
  EXPECT_GT(memory.total_bytes, 0u);
  EXPECT_LE(memory.available_bytes, memory.total_bytes);
  testing::TempDir directory;
  const auto disk = os::disk_usage(directory.path());
  EXPECT_GT(disk.total_bytes, 0u);
  EXPECT_LE(disk.free_bytes, disk.total_bytes);
  EXPECT_THROW(os::disk_usage(directory.path() / "missing"), FileNotFoundError);
  const auto identity = os::system_identity();
  EXPECT_EQ(identity.name, "Linux");
  EXPECT_FALSE(identity.architecture.empty());
  EXPECT_GE(os::logical_core_count().value_or(0), 1);
  EXPECT_FALSE(os::physical_core_count().has_value());
  ASSERT_TRUE(os::cpu_info_text().has_value());
  EXPECT_TRUE(text::is_valid_utf8(*os::cpu_info_text()));
}

}  // namespace
}  // namespace zorvik
