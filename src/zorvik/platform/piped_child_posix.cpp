#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "zorvik/platform/child_exit_posix.hpp"
#include "zorvik/platform/child_process.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/piped_child.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/platform/spawn_posix.hpp"

namespace zorvik::process {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

[[noreturn]] void throw_start_error(int error, std::string_view subject) {
  const ErrorKind kind = error == ENOENT || error == ENOTDIR ? ErrorKind::NotFound
                         : error == EACCES || error == EPERM ? ErrorKind::PermissionDenied
                                                             : ErrorKind::Other;
  throw ProcessStartError("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": '" +
                              std::string(subject) + "'",
                          kind);
}

std::optional<std::string> read_some(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::nullopt;
    break;
  }
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count > 0) return std::string(buffer.data(), static_cast<std::size_t>(count));
    if (count < 0 && errno == EINTR) continue;
    return "";
  }
}

void signal_event(int event) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(event, &one, sizeof one);
}

void drain_event(int event) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t taken = ::read(event, &count, sizeof count);
}

class PosixPipedChild final : public PipedChild {
 public:
  // `input` must be non-blocking; `wake` an event descriptor.
  PosixPipedChild(pid_t pid, int input, int output, int error, int wake)
      : pid_(pid), input_(input), output_(output), error_(error), wake_(wake) {}
  ~PosixPipedChild() override {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    close_input();
    ::close(output_);
    ::close(error_);
    ::close(wake_);
  }
  PosixPipedChild(const PosixPipedChild&) = delete;
  PosixPipedChild& operator=(const PosixPipedChild&) = delete;

  std::size_t write_input(std::string_view data, std::stop_token stop) override {
    std::lock_guard lock(input_mutex_);
    const std::stop_callback on_stop(stop, [this] { signal_event(wake_); });
    std::size_t written = 0;
    while (written < data.size() && input_ >= 0 && !input_closing_ && !stop.stop_requested()) {
      const ssize_t count = ::write(input_, data.data() + written, data.size() - written);
      if (count > 0) {
        written += static_cast<std::size_t>(count);
      } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait_until_writable();
      } else if (count < 0 && errno != EINTR) {
        break;  // the child closed its end
      }
    }
    return written;
  }

  void close_input() override {
    // The flag and the wake first: a writer waiting on a full pipe lets go of
    // the input at once, so taking the lock below never waits on the child.
    input_closing_ = true;
    signal_event(wake_);
    std::lock_guard lock(input_mutex_);
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }

  std::optional<std::string> read_output(std::chrono::milliseconds limit) override {
    return read_some(output_, limit);
  }
  std::optional<std::string> read_error(std::chrono::milliseconds limit) override { return read_some(error_, limit); }

  std::optional<int> poll_exit() override {
    std::lock_guard lock(exit_mutex_);
    if (!exit_code_) exit_code_ = detail::peek_exit(pid_);
    return exit_code_;
  }

  std::optional<int> wait_for(std::chrono::milliseconds limit) override {
    return detail::wait_for_exit([this] { return poll_exit(); }, limit, 5ms);
  }

  void terminate() override { ::kill(-pid_, SIGTERM); }
  void kill() override { ::kill(-pid_, SIGKILL); }
  long id() const override { return pid_; }

 private:
  // Until the input takes bytes again, breaks, or the wake event fires (a
  // close or a stop: the caller checks which). Called with the input lock.
  void wait_until_writable() {
    std::array<pollfd, 2> entries{pollfd{input_, POLLOUT, 0}, pollfd{wake_, POLLIN, 0}};
    while (::poll(entries.data(), entries.size(), -1) < 0 && errno == EINTR) {
    }
    if ((entries[1].revents & POLLIN) != 0) drain_event(wake_);
  }

  const pid_t pid_;
  std::mutex input_mutex_;
  int input_;
  std::atomic<bool> input_closing_ = false;
  const int output_;
  const int error_;
  const int wake_;
  std::mutex exit_mutex_;
  std::optional<int> exit_code_;
};

bool is_executable_file(const stdfs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::unique_ptr<PipedChild> PipedChild::start(const std::vector<std::string>& arguments,
                                              const std::map<std::string, std::optional<std::string>>& environment) {
  if (arguments.empty()) throw ValidationError("a process needs a program to run");
  refuse_embedded_nul(arguments, environment);
  // A child that stops reading must not end this process with SIGPIPE: a
  // failed write reports it instead.
  static std::once_flag ignore_broken_pipes;
  std::call_once(ignore_broken_pipes, [] { ::signal(SIGPIPE, SIG_IGN); });
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw OsError("cannot create a pipe: " + std::string(std::strerror(errno)));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    throw OsError("cannot create a pipe: " + std::string(std::strerror(errno)));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    throw OsError("cannot create a pipe: " + std::string(std::strerror(errno)));
  }
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawn_file_actions_init(&actions);
  detail::start_in_own_group(attributes);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<std::string> texts = arguments;
  const auto argv = detail::pointers_to(texts);
  std::vector<std::string> env_texts = detail::child_environment(environment);
  const auto envp = detail::pointers_to(env_texts);

  pid_t pid = 0;
  const int failed = ::posix_spawn(&pid, arguments.front().c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (failed != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    throw_start_error(failed, arguments.front());
  }
  // Writes never block: a child that stops reading must not hold a writer
  // past its deadline or a close.
  ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    throw OsError("cannot create an event descriptor: " + std::string(std::strerror(errno)));
  }
  return std::make_unique<PosixPipedChild>(pid, in[1], out[0], err[0], wake);
}

std::optional<int> end_child(PipedChild& child, std::chrono::milliseconds grace) {
  child.close_input();
  std::optional<int> code = child.wait_for(grace);
  // Whatever the child started and left behind goes with the group.
  child.kill();
  return code;
}

std::vector<stdfs::path> extra_program_folders(const stdfs::path& home) {
  std::vector<stdfs::path> folders;
  std::error_code error;
  const auto add = [&](const stdfs::path& folder) {
    if (stdfs::is_directory(folder, error)) folders.push_back(folder);
  };
  add(home / ".local" / "bin");
  // The newest Node under nvm: versions compared number by number.
  std::optional<std::pair<std::vector<long>, stdfs::path>> newest;
  for (stdfs::directory_iterator it(home / ".nvm" / "versions" / "node", error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    if (!name.empty() && name.front() == 'v') name.erase(0, 1);
    std::vector<long> parts;
    std::size_t start = 0;
    bool valid = !name.empty();
    while (valid && start <= name.size()) {
      const std::size_t dot = std::min(name.find('.', start), name.size());
      const std::string piece = name.substr(start, dot - start);
      valid = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (valid) parts.push_back(std::stol(piece.substr(0, 9)));
      start = dot + 1;
    }
    if (valid && (!newest || parts > newest->first)) newest.emplace(parts, it->path() / "bin");
  }
  error.clear();
  if (newest) add(newest->second);
  add(home / ".volta" / "bin");
  add("/usr/local/bin");
  return folders;
}

std::optional<stdfs::path> find_program_in(std::string_view name, std::string_view search_path,
                                           const std::vector<stdfs::path>& extra_folders) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (is_executable_file(stdfs::path(name))) return stdfs::path(name);
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= search_path.size()) {
    const std::size_t end = std::min(search_path.find(':', start), search_path.size());
    const std::string_view folder = search_path.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    const stdfs::path candidate = stdfs::path(folder) / name;
    if (is_executable_file(candidate)) return candidate;
  }
  for (const stdfs::path& folder : extra_folders) {
    if (is_executable_file(folder / name)) return folder / name;
  }
  return std::nullopt;
}

char search_path_separator() { return ':'; }

}  // namespace zorvik::process
