#include "zorvik/platform/background_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "zorvik/platform/child_exit_posix.hpp"
#include "zorvik/platform/child_process.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/spawn_posix.hpp"

namespace zorvik::process {
namespace {

using namespace std::chrono_literals;

pid_t spawn_quiet(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw ValidationError("a process needs a program to run");
  refuse_embedded_nul(arguments);
  const std::string& name = arguments.front();
  std::string program = name;
  if (name.find('/') == std::string::npos) {
    const auto found = find_program(name);
    if (!found) throw ProcessStartError("[Errno 2] No such file or directory: '" + name + "'", ErrorKind::NotFound);
    program = found->string();
  }
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_init(&actions);
  detail::start_in_own_group(attributes);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> argument_texts = arguments;
  std::vector<std::string> environment = detail::child_environment();
  const auto argv = detail::pointers_to(argument_texts);
  const auto envp = detail::pointers_to(environment);
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    const ErrorKind kind = failed == ENOENT ? ErrorKind::NotFound
                           : failed == EACCES || failed == EPERM ? ErrorKind::PermissionDenied
                                                                 : ErrorKind::Other;
    throw ProcessStartError("[Errno " + std::to_string(failed) + "] " + std::strerror(failed) + ": '" + name + "'",
                            kind);
  }
  return pid;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The child is reaped only when the handle goes (or by the background reaper
// after detach), so its id — also its group's id — cannot be reused while
// the handle may still signal it.
class PosixBackgroundProcess final : public BackgroundProcess {
 public:
  explicit PosixBackgroundProcess(pid_t pid) : pid_(pid) {}
  ~PosixBackgroundProcess() override {
    if (detached_) return;
    ::kill(-pid_, SIGKILL);
    reap(pid_);
  }
  PosixBackgroundProcess(const PosixBackgroundProcess&) = delete;
  PosixBackgroundProcess& operator=(const PosixBackgroundProcess&) = delete;

  std::optional<int> poll_exit() override { return detail::peek_exit(pid_); }

  std::optional<int> wait_for(std::chrono::milliseconds limit) override {
    return detail::wait_for_exit([this] { return poll_exit(); }, limit, 10ms);
  }

  void stop(std::chrono::milliseconds grace) override {
    ::kill(-pid_, SIGTERM);
    if (!wait_for(grace)) ::kill(-pid_, SIGKILL);
    wait_for(grace);
  }

  void detach() override {
    if (detached_) return;
    detached_ = true;
    std::thread([pid = pid_] { reap(pid); }).detach();
  }

  long id() const override { return pid_; }

 private:
  const pid_t pid_;
  bool detached_ = false;
};

}  // namespace

std::unique_ptr<BackgroundProcess> BackgroundProcess::start(const std::vector<std::string>& arguments) {
  return std::make_unique<PosixBackgroundProcess>(spawn_quiet(arguments));
}

}  // namespace zorvik::process
