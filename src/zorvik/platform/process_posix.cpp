#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "zorvik/platform/child_process.hpp"
#include "zorvik/platform/spawn_posix.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/platform/time.hpp"


namespace zorvik::process {
namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;
// Without a pidfd the loop looks for the child's exit this often once its
// pipes are closed.
constexpr int EXIT_POLL_MILLISECONDS = 10;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::string errno_text(int error, std::string_view subject) {
  return "[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" + std::string(subject) + "'";
}

ErrorKind kind_of_errno(int error) {
  if (error == ENOENT || error == ENOTDIR) return ErrorKind::NotFound;
  if (error == EACCES || error == EPERM) return ErrorKind::PermissionDenied;
  return ErrorKind::Other;
}

[[noreturn]] void throw_start_error(int error, std::string_view subject) {
  throw ProcessStartError(errno_text(error, subject), kind_of_errno(error));
}

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw OsError("cannot create a pipe: " + std::string(std::strerror(errno)));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

using detail::child_environment;
using detail::pointers_to;

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attributes_);
    detail::start_in_own_group(attributes_);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Owns a started child. The child is reaped only at the very end, so its
// process id, which is also its group's id, cannot be reused while the group
// may still be killed. Unless it was reaped, the destructor kills the group
// and reaps the child, so no path out of run() leaves a process behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (!reaped_) kill_group_and_reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool exited() const { return exited_; }
  std::optional<int> exit_code() const { return exit_code_; }

  // Whether the child has ended, without reaping it.
  bool check_exited() {
    if (exited_) return true;
    siginfo_t info{};
    const int outcome = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    exited_ = (outcome == 0 && info.si_pid == pid_) || (outcome < 0 && errno == ECHILD);
    return exited_;
  }

  // Kills the group from another thread (a stop request), so that a
  // program ending right after the request leaves nothing running. The
  // child is marked reaped before it is, so no kill can reach a reused id.
  void kill_group_unless_reaped() {
    std::lock_guard lock(reap_mutex_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

  void reap() {
    {
      std::lock_guard lock(reap_mutex_);
      reaped_ = true;
    }
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    exited_ = true;
    exit_code_ = done < 0 ? -1 : decode(status);  // -1: reaped elsewhere (SIGCHLD ignored)
  }

  void kill_group_and_reap() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    reap();
  }

 private:
  static int decode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
  }

  pid_t pid_;
  std::mutex reap_mutex_;
  bool exited_ = false;
  bool reaped_ = false;
  std::optional<int> exit_code_;
};

// Writes to a pipe whose reader may have gone without raising SIGPIPE in
// this process: the signal is blocked for this thread during the write and a
// SIGPIPE the write caused is taken off the pending set again.
ssize_t write_without_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t written = ::write(fd, data.data(), data.size());
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

// Reads what is available, keeping at most `limit` bytes in `into` and
// counting every byte read; false once the pipe reached its end.
bool drain(UniqueFd& fd, std::string& into, std::uint64_t& counted, std::optional<std::size_t> limit) {
  std::array<char, READ_CHUNK> buffer;
  const ssize_t count = ::read(fd.get(), buffer.data(), buffer.size());
  if (count > 0) {
    const auto size = static_cast<std::size_t>(count);
    counted += size;
    const std::size_t room = limit ? *limit - std::min(*limit, into.size()) : size;
    into.append(buffer.data(), std::min(size, room));
    return true;
  }
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  fd.reset();
  return false;
}

// A descriptor that becomes readable when the child ends; invalid where the
// kernel has no pidfd, and the wait loop then looks for the exit itself.
UniqueFd open_exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  return UniqueFd();
#endif
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void wake(int event_fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(event_fd, &one, sizeof one);
}

struct Started {
  std::unique_ptr<Child> child;
  UniqueFd input;
  UniqueFd output;
  UniqueFd error;
};

Started start(const std::vector<std::string>& arguments, const ProcessOptions& options) {
  // A name with a separator goes to the system as written, so that it
  // reports the real cause (missing, not executable).
  const std::string& name = arguments.front();
  const auto program =
      name.find('/') != std::string::npos ? std::optional<std::filesystem::path>(name) : find_program(name);
  if (!program) throw_start_error(ENOENT, name);
  if (!options.working_directory.empty()) {
    struct stat info {};
    if (::stat(options.working_directory.c_str(), &info) != 0)
      throw_start_error(errno, options.working_directory.string());
    if (!S_ISDIR(info.st_mode)) throw_start_error(ENOTDIR, options.working_directory.string());
  }

  Pipe output = make_pipe();
  Pipe error;
  if (options.output == Output::Separate) error = make_pipe();
  Pipe input;
  if (options.input) input = make_pipe();

  SpawnActions actions;
  if (options.input) {
    ::posix_spawn_file_actions_adddup2(actions.get(), input.read_end.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(actions.get(), output.write_end.get(), STDOUT_FILENO);
  const int error_target = options.output == Output::Merged ? output.write_end.get() : error.write_end.get();
  ::posix_spawn_file_actions_adddup2(actions.get(), error_target, STDERR_FILENO);
  if (!options.working_directory.empty()) {
    ::posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory.c_str());
  }
  // Descriptors the program opened without O_CLOEXEC stay out of the child.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  SpawnAttributes attributes;
  std::vector<std::string> argument_texts = arguments;
  std::vector<std::string> environment_texts = child_environment(options.environment);
  const auto argv = pointers_to(argument_texts);
  const auto envp = pointers_to(environment_texts);
  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  if (failed != 0) throw_start_error(failed, arguments.front());

  Started started{std::make_unique<Child>(pid), std::move(input.write_end), std::move(output.read_end),
                  std::move(error.read_end)};
  if (started.input.valid()) set_nonblocking(started.input.get());
  return started;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (is_executable_file(std::filesystem::path(name))) return std::filesystem::path(name);
    return std::nullopt;
  }
  const std::string search = os::get_env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t begin = 0;
  while (begin <= search.size()) {
    std::size_t end = search.find(':', begin);
    if (end == std::string::npos) end = search.size();
    const std::string directory = search.substr(begin, end - begin);
    const std::filesystem::path candidate = std::filesystem::path(directory.empty() ? "." : directory) / name;
    if (is_executable_file(candidate)) return candidate;
    begin = end + 1;
  }
  return std::nullopt;
}

ProcessResult run(const std::vector<std::string>& arguments, const ProcessOptions& options, std::stop_token stop) {
  if (arguments.empty()) throw ValidationError("a process needs a program to run");
  refuse_embedded_nul(arguments, options.environment, options.working_directory.native());
  if (stop.stop_requested()) throw CancelledError();
  const double started_at = time::monotonic_seconds();
  const bool has_deadline = options.timeout.has_value();
  const double deadline = has_deadline ? started_at + static_cast<double>(options.timeout->count()) / 1000.0 : 0.0;

  UniqueFd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd.valid()) throw OsError("cannot create an event descriptor: " + std::string(std::strerror(errno)));
  const std::stop_callback on_stop(stop, [fd = wake_fd.get()] { wake(fd); });

  Started process = start(arguments, options);
  Child& child = *process.child;
  // The group ends in the requesting thread: the request may be the last
  // thing a stopping program does.
  const std::stop_callback end_group(stop, [&child] { child.kill_group_unless_reaped(); });
  UniqueFd exit_fd = open_exit_descriptor(child.pid());
  std::string_view pending_input = options.input ? std::string_view(*options.input) : std::string_view();

  ProcessResult result;
  std::optional<double> grace_deadline;
  while (process.output.valid() || process.error.valid() || !child.exited()) {
    if (stop.stop_requested()) {
      child.kill_group_and_reap();
      throw CancelledError();
    }
    std::vector<pollfd> watched;
    watched.push_back({wake_fd.get(), POLLIN, 0});
    if (process.output.valid()) watched.push_back({process.output.get(), POLLIN, 0});
    if (process.error.valid()) watched.push_back({process.error.get(), POLLIN, 0});
    if (process.input.valid()) watched.push_back({process.input.get(), POLLOUT, 0});
    if (!child.exited() && exit_fd.valid()) watched.push_back({exit_fd.get(), POLLIN, 0});

    int wait_ms = -1;
    if (has_deadline) wait_ms = std::max(0, static_cast<int>((deadline - time::monotonic_seconds()) * 1000.0) + 1);
    if (!child.exited() && !exit_fd.valid()) {
      wait_ms = wait_ms < 0 ? EXIT_POLL_MILLISECONDS : std::min(wait_ms, EXIT_POLL_MILLISECONDS);
    }
    if (grace_deadline) {
      const int grace_ms = std::max(0, static_cast<int>((*grace_deadline - time::monotonic_seconds()) * 1000.0) + 1);
      wait_ms = wait_ms < 0 ? grace_ms : std::min(wait_ms, grace_ms);
    }
    if (::poll(watched.data(), watched.size(), wait_ms) < 0 && errno != EINTR) {
      throw OsError("cannot wait for a process: " + std::string(std::strerror(errno)));
    }

    for (const pollfd& entry : watched) {
      if (entry.revents == 0) continue;
      if (entry.fd == process.output.get()) {
        drain(process.output, result.standard_output, result.standard_output_bytes, options.capture_limit);
      } else if (entry.fd == process.error.get()) {
        drain(process.error, result.standard_error, result.standard_error_bytes, options.capture_limit);
      } else if (entry.fd == process.input.get()) {
        const ssize_t written = write_without_sigpipe(process.input.get(), pending_input);
        if (written > 0) pending_input.remove_prefix(static_cast<std::size_t>(written));
        const bool broken = written < 0 && errno != EAGAIN && errno != EINTR;
        if (broken || pending_input.empty()) process.input.reset();
      }
    }
    if (child.check_exited() && options.exit_grace && !grace_deadline) {
      grace_deadline = time::monotonic_seconds() + static_cast<double>(options.exit_grace->count()) / 1000.0;
    }
    if (grace_deadline && (process.output.valid() || process.error.valid()) &&
        time::monotonic_seconds() >= *grace_deadline) {
      // The child has ended; what still holds its pipes is a process it left
      // behind. End the group and keep what was read.
      ::kill(-child.pid(), SIGKILL);
      process.output.reset();
      process.error.reset();
      break;
    }

    const bool finished = !process.output.valid() && !process.error.valid() && child.exited();
    if (!finished && has_deadline && time::monotonic_seconds() >= deadline) {
      child.kill_group_and_reap();
      result.timed_out = true;
      result.duration_seconds = time::monotonic_seconds() - started_at;
      return result;
    }
  }
  // A stop may have ended the group before the loop looked at the token.
  if (stop.stop_requested()) {
    child.kill_group_and_reap();
    throw CancelledError();
  }
  child.reap();
  result.exit_code = child.exit_code();
  result.duration_seconds = time::monotonic_seconds() - started_at;
  return result;
}

}  // namespace zorvik::process
