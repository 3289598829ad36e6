// Shared by the POSIX child-process classes: reading a child's exit without
// reaping it, so that its process group id stays ours (and cannot be reused)
// until its owner lets go and a group kill still reaches what it left behind.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace zorvik::process::detail {

// The exit code of a child that has ended (minus the signal number when a
// signal ended it; -1 when it was reaped elsewhere), or nothing while it runs.
inline std::optional<int> peek_exit(pid_t pid) {
  siginfo_t info{};
  const int outcome = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  if (outcome == 0 && info.si_pid == pid) return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  if (outcome < 0 && errno == ECHILD) return -1;  // reaped elsewhere (SIGCHLD ignored)
  return std::nullopt;
}

// Polls `poll_exit` every `step` until it reports an exit or `limit` has
// passed; returns its last answer.
template <typename PollExit>
std::optional<int> wait_for_exit(PollExit poll_exit, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!poll_exit() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(step);
  return poll_exit();
}

}  // namespace zorvik::process::detail
