/*
 * Implements the process functions on Linux by reading /proc. A process is matched by the target
 * of its exe link and identified for good by field 22 of its stat file. It is ended with SIGTERM,
 * then polling, then SIGKILL.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <string>
#include <thread>

#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/instances.hpp"

namespace zorvik::os {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

bool is_number(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Signal 0 only checks whether the process exists. EPERM means it exists but may not be signalled
// by this process. errno is read only when kill failed.
bool alive(long id) { return ::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM; }

}  // namespace

long current_process_id() { return static_cast<long>(::getpid()); }

void set_current_thread_name(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

std::vector<long> processes_running_from(const stdfs::path& folder) {
  std::vector<long> found;
  std::string prefix = folder.string();
  // The trailing separator keeps "/opt/app" from matching "/opt/application/bin". An empty folder
  // becomes "/", which matches every process.
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (!is_number(name)) continue;
    const long id = std::stol(name);
    if (id == current_process_id()) continue;
    std::error_code link_error;
    // A process whose link cannot be read sets link_error and is skipped.
    const std::string executable = stdfs::read_symlink(entry.path() / "exe", link_error).string();
    if (!link_error && executable.compare(0, prefix.size(), prefix) == 0) found.push_back(id);
  }
  return found;
}

std::optional<std::uint64_t> process_start_time(long id) {
  if (id <= 0) return std::nullopt;
  const auto stat = fs::try_read_file("/proc/" + std::to_string(id) + "/stat");
  if (!stat) return std::nullopt;
  // "ID (NAME) STATE ..." where NAME may hold anything: the fields start
  // after the last parenthesis; the start time is the 22nd field (the 20th
  // after the name).
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(name_end + 1));
  std::string field;
  // Field 3 is the state, the first field after the name. The loop reads words up to field 22 and
  // returns nothing if the file is shorter or that field is not a whole number.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index != 22) continue;
    std::uint64_t ticks = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (error == std::errc() && end == field.data() + field.size()) return ticks;
  }
  return std::nullopt;
}

void end_process(long id, std::chrono::milliseconds grace) {
  // If SIGTERM fails, the process is gone or may not be signalled, so there is nothing to wait
  // for.
  if (::kill(static_cast<pid_t>(id), SIGTERM) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (alive(id) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (alive(id)) ::kill(static_cast<pid_t>(id), SIGKILL);
}

}  // namespace zorvik::os
