// The platform-independent rules of system_info.hpp.
#include "zorvik/platform/system_info.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "zorvik/platform/text.hpp"

namespace zorvik::os {

DiskUsage disk_usage_from_blocks(std::uint64_t block_size, std::uint64_t blocks, std::uint64_t free_blocks,
                                 std::uint64_t available_blocks) {
  // Free blocks are clamped to the block count so that used never wraps below zero, and available
  // is clamped to free. Example: block size 4096, 100 blocks, 30 free, 20 available give total
  // 409600, free 81920 and used 286720; the 10 reserved blocks count in neither.
  const std::uint64_t free = std::min(free_blocks, blocks);
  return DiskUsage{blocks * block_size, std::min(available_blocks, free) * block_size, (blocks - free) * block_size};
}

// Scans line by line, skipping lines without a colon; the key is trimmed before comparing, so
// "model name\t: X" matches, and the first match wins.
std::string cpu_model_name(std::string_view cpu_info) {
  std::size_t begin = 0;
  while (begin < cpu_info.size()) {
    std::size_t end = cpu_info.find('\n', begin);
    if (end == std::string_view::npos) end = cpu_info.size();
    const std::string_view line = cpu_info.substr(begin, end - begin);
    // Moves past the newline; for a last line without one, begin goes beyond the size and ends the
    // loop.
    begin = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::trim(line.substr(0, colon)) == "model name") return text::trim(line.substr(colon + 1));
  }
  return "";
}

std::optional<std::uint64_t> meminfo_available_bytes(std::string_view meminfo) {
  constexpr std::string_view KEY = "MemAvailable:";
  std::size_t at = 0;
  while ((at = meminfo.find(KEY, at)) != std::string_view::npos) {
    // Only a match at the start of a line counts, so the key inside another line's text is passed
    // over.
    const bool line_start = at == 0 || meminfo[at - 1] == '\n';
    at += KEY.size();
    if (!line_start) continue;
    const std::size_t end = meminfo.find('\n', at);
    const std::string line = text::trim(meminfo.substr(at, end == std::string_view::npos ? end : end - at));
    std::uint64_t kibibytes = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kibibytes);
    // The value must be digits followed by "kB", e.g. "   2048 kB" gives 2097152; the first
    // line-start match decides, and a malformed one is not searched past.
    if (error != std::errc() || text::trim(std::string_view(rest, line.data() + line.size() - rest)) != "kB") {
      return std::nullopt;
    }
    // A count whose byte figure would not fit in 64 bits is refused rather than wrapped.
    if (kibibytes > UINT64_MAX / 1024) return std::nullopt;
    return kibibytes * 1024;
  }
  return std::nullopt;
}

std::optional<int> windows_physical_cores(const EnvReader& env) {
  const auto value = env("NUMBER_OF_PROCESSORS");
  if (!value) return std::nullopt;
  const std::string number = text::trim(*value);
  int count = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), count);
  // The whole trimmed text must be the number: " 8 " gives 8, while "8x", "0" or "-2" give
  // nothing.
  if (error != std::errc() || end != number.data() + number.size() || count <= 0) return std::nullopt;
  return count;
}

}  // namespace zorvik::os
