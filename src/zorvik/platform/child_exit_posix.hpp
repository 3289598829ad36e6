// Shared by the POSIX child-process classes: reading a child's exit without
// reaping it, so that its process group id stays ours (and cannot be reused)
// until its owner lets go and a group kill still reaches what it left behind.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>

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

}  // namespace zorvik::process::detail
