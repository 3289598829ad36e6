#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "zorvik/platform/background_process.hpp"
#include "zorvik/platform/child_exit_posix.hpp"
#include "zorvik/platform/child_process.hpp"
#include "zorvik/platform/spawn_posix.hpp"

namespace zorvik::process {
namespace {

using namespace std::chrono_literals;

std::string errno_text(int error, std::string_view subject) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + std::string(subject) + "'";
}

[[noreturn]] void throw_start_error(int error, std::string_view subject) {
  const ErrorKind kind = error == ENOENT || error == ENOTDIR ? ErrorKind::NotFound
                         : error == EACCES || error == EPERM ? ErrorKind::PermissionDenied
                                                             : ErrorKind::Other;
  throw ProcessStartError(errno_text(error, subject), kind);
}

std::string resolve_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const auto found = find_program(name);
  if (!found) throw_start_error(ENOENT, name);
  return found->string();
}

// posix_spawn's attribute and file-action objects with their owners.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;

  SpawnSetup() {
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
    detail::start_in_own_group(attributes);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  pid_t spawn(const std::vector<std::string>& arguments) {
    if (arguments.empty()) throw ValidationError("a process needs a program to run");
    refuse_embedded_nul(arguments);
    const std::string program = resolve_program(arguments.front());
    // Descriptors opened without O_CLOEXEC stay out of the child.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // Our programs' keys stay ours: a server or installer we start has no use
    // for them.
    std::vector<std::string> environment = detail::child_environment();
    pid_t pid = 0;
    const int failed =
        ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), detail::pointers_to(environment).data());
    if (failed != 0) throw_start_error(failed, arguments.front());
    return pid;
  }
};

// Owns a started child. The child is reaped only by the destructor: until
// then its id, which is also its group's id, stays reserved (a finished child
// waits as a zombie), so the group can be signalled at any time without
// reaching a stranger, also when the child itself has ended and programs it
// started still hold the output pipe.
class PosixChildProcess final : public ChildProcess {
 public:
  PosixChildProcess(pid_t pid, int output) : pid_(pid), output_(output) {}
  ~PosixChildProcess() override {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(output_);
  }
  PosixChildProcess(const PosixChildProcess&) = delete;
  PosixChildProcess& operator=(const PosixChildProcess&) = delete;

  std::string read_output() override {
    std::array<char, 4096> buffer;
    for (;;) {
      const ssize_t count = ::read(output_, buffer.data(), buffer.size());
      if (count > 0) return std::string(buffer.data(), static_cast<std::size_t>(count));
      if (count < 0 && errno == EINTR) continue;
      return "";
    }
  }

  std::optional<int> poll_exit() override {
    if (!exit_code_) exit_code_ = detail::peek_exit(pid_);
    return exit_code_;
  }

  std::optional<int> wait_for(std::chrono::milliseconds limit) override {
    return detail::wait_for_exit([this] { return poll_exit(); }, limit, 10ms);
  }

  void terminate() override { ::kill(-pid_, SIGTERM); }
  void kill() override { ::kill(-pid_, SIGKILL); }

  long id() const override { return pid_; }

 private:
  const pid_t pid_;
  const int output_;
  std::optional<int> exit_code_;
};

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& arguments) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError("cannot create a pipe: " + std::string(std::strerror(errno)));
  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&setup.actions, fds[1], STDERR_FILENO);
  pid_t pid = 0;
  try {
    pid = setup.spawn(arguments);
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[1]);
  return std::make_unique<PosixChildProcess>(pid, fds[0]);
}

long start_detached(const std::vector<std::string>& arguments) {
  // A background program let go at once: reaped when it ends, so that it
  // never lingers as a zombie of ours.
  const auto started = BackgroundProcess::start(arguments);
  started->detach();
  return started->id();
}

}  // namespace zorvik::process
