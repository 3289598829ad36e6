/*
 * Starts a program detached through two forks. The intermediate child calls setsid, forks the
 * worker, writes the worker's pid to one pipe and exits. The worker points its standard streams at
 * /dev/null and calls execv; if the exec fails, it writes errno to a second pipe. Both pipes are
 * close-on-exec, so a successful exec closes the error pipe with nothing written and the parent
 * reads its end. The parent then reaps the intermediate child and turns a missing pid or an exec
 * error into ProcessStartError.
 */
#include "zorvik/platform/detached_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "zorvik/platform/process.hpp"

namespace zorvik::process {
namespace {

// Each open end is closed and set to -1, so calling this twice never closes a descriptor twice.
void close_pipe(int (&ends)[2]) {
  for (int& end : ends) {
    if (end >= 0) ::close(end);
    end = -1;
  }
}

// Reads exactly `size` bytes unless the other end closes first.
std::size_t read_fully(int descriptor, void* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::read(descriptor, static_cast<char*>(buffer) + done, size - done);
    if (count < 0 && errno == EINTR) continue;
    // A zero count means the other end closed, and the shorter total is returned.
    if (count <= 0) break;
    done += static_cast<std::size_t>(count);
  }
  return done;
}

// Runs in the intermediate child, after fork: only async-signal-safe calls.
[[noreturn]] void start_grandchild(char* const* argv, int pid_out, int error_out) {
  ::setsid();
  const pid_t worker = ::fork();
  if (worker == 0) {
    const int null_device = ::open("/dev/null", O_RDWR);
    if (null_device >= 0) {
      ::dup2(null_device, STDIN_FILENO);
      ::dup2(null_device, STDOUT_FILENO);
      ::dup2(null_device, STDERR_FILENO);
    }
    ::execv(argv[0], argv);
    // errno is saved before write can change it.
    const int error = errno;
    [[maybe_unused]] auto written = ::write(error_out, &error, sizeof error);
    ::_exit(127);
  }
  // When the fork failed, -1 is written and the intermediate child exits with 1.
  const int pid = static_cast<int>(worker);
  [[maybe_unused]] auto written = ::write(pid_out, &pid, sizeof pid);
  ::_exit(worker > 0 ? 0 : 1);
}

}  // namespace

// argv points into the caller's strings, and execv runs the first one as a path without any
// search.
int start_daemon(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw ValidationError("No program to start");
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // Two forks: the worker's parent exits at once, so the worker is adopted
  // by the system and never left as a zombie of this process.
  int pid_pipe[2] = {-1, -1};
  int error_pipe[2] = {-1, -1};
  // The error pipe is only created after the pid pipe succeeds, so on failure only the pid pipe
  // can hold open ends.
  if (::pipe2(pid_pipe, O_CLOEXEC) != 0 || ::pipe2(error_pipe, O_CLOEXEC) != 0) {
    close_pipe(pid_pipe);
    throw ProcessStartError(std::string("Cannot start ") + arguments[0] + ": " + std::strerror(errno),
                            ErrorKind::Other);
  }
  const pid_t middle = ::fork();
  if (middle == 0) start_grandchild(argv.data(), pid_pipe[1], error_pipe[1]);
  ::close(pid_pipe[1]);
  ::close(error_pipe[1]);
  int pid = -1;
  // This read returns once the intermediate child has written the pid or has exited.
  const bool got_pid = middle > 0 && read_fully(pid_pipe[0], &pid, sizeof pid) == sizeof pid;
  int exec_error = 0;
  // This read waits for the exec outcome: the worker's copy of the pipe closes on a successful
  // exec, and a failure writes its errno here.
  const bool exec_failed = middle > 0 && read_fully(error_pipe[0], &exec_error, sizeof exec_error) == sizeof exec_error;
  ::close(pid_pipe[0]);
  ::close(error_pipe[0]);
  if (middle > 0) {
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // A missing pid, a pid that is not positive, or a reported exec error all mean the program did
  // not start.
  if (!got_pid || pid <= 0 || exec_failed) {
    const int error = exec_failed ? exec_error : errno;
    const ErrorKind kind = error == ENOENT ? ErrorKind::NotFound
                           : error == EACCES ? ErrorKind::PermissionDenied
                                             : ErrorKind::Other;
    throw ProcessStartError("Cannot start " + arguments[0] + ": " + std::strerror(error), kind);
  }
  return pid;
}

}  // namespace zorvik::process
