/*
 * Starts Windows child processes for ChildProcess and start_detached. ChildProcess::start makes an
 * inheritable pipe and a NUL input, limits inheritance to those two handles through an attribute
 * list, creates the program suspended, places it in a kill-on-close job and only then resumes it.
 * WindowsChildProcess owns the process, job and pipe read-end handles: output comes from the pipe,
 * exit checks come from waiting on the process handle, and both terminate and kill end every
 * process in the job. start_detached uses the same create helper without inheritance and closes
 * its handles at once.
 */
#include <windows.h>

#include <thread>

#include "zorvik/platform/child_process.hpp"
#include "zorvik/platform/windows_common.hpp"

namespace zorvik::process {
namespace {

using ::zorvik::detail::throw_start_error;
using ::zorvik::detail::widen;

// Owns one HANDLE and closes it on destruction unless it is null or INVALID_HANDLE_VALUE, the
// value CreateFileW returns on failure; release hands the handle out and leaves the destructor
// nothing to close.
struct Handle {
  HANDLE value = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : value(handle) {}
  ~Handle() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE release() {
    HANDLE handle = value;
    value = nullptr;
    return handle;
  }
};

// A name holding a slash or backslash is used as a path as it is; any other name is searched on
// the search path, and a miss sets the last error to file-not-found before the start error is
// raised.
std::string program_path(const std::string& name) {
  if (name.find_first_of("\\/") != std::string::npos) return name;
  const auto found = find_program(name);
  if (!found) {
    ::SetLastError(ERROR_FILE_NOT_FOUND);
    throw_start_error(name);
  }
  return found->string();
}

// Members are destroyed in reverse order, so the pipe closes first, then the job, then the process
// handle. The destructor kills the job and then waits without a limit, so destroying the object
// blocks until the child has exited.
class WindowsChildProcess final : public ChildProcess {
 public:
  WindowsChildProcess(HANDLE process, HANDLE job, HANDLE output, DWORD id)
      : process_(process), job_(job), output_(output), id_(id) {}
  ~WindowsChildProcess() override {
    kill();
    ::WaitForSingleObject(process_.value, INFINITE);
  }

  // ReadFile blocks until the child writes; a failed read, as when every write end is closed and
  // the pipe breaks, and a zero-byte read both give the empty string that marks the end of output.
  std::string read_output() override {
    char buffer[4096];
    DWORD count = 0;
    if (!::ReadFile(output_.value, buffer, sizeof buffer, &count, nullptr) || count == 0) return "";
    return std::string(buffer, count);
  }

  // A zero limit makes the wait a single check that never blocks.
  std::optional<int> poll_exit() override { return wait_for(std::chrono::milliseconds(0)); }

  // Once the exit code has been seen it is cached, so later calls return it without waiting on the
  // handle again.
  std::optional<int> wait_for(std::chrono::milliseconds limit) override {
    if (exit_code_) return exit_code_;
    if (::WaitForSingleObject(process_.value, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.value, &code);
    exit_code_ = static_cast<int>(code);
    return exit_code_;
  }

  // Console programs without a console cannot be asked politely; closing the
  // job's processes is the only stop there is.
  void terminate() override { kill(); }
  // Every process in the job is ended with exit code 1, including whatever the child started.
  void kill() override { ::TerminateJobObject(job_.value, 1); }

  long id() const override { return static_cast<long>(id_); }

 private:
  Handle process_;
  Handle job_;
  Handle output_;
  const DWORD id_;
  std::optional<int> exit_code_;
};

// CreateProcessW may write into the command-line buffer, which is why it is a mutable wstring.
// CREATE_UNICODE_ENVIRONMENT is added because the environment block is wide, and `inherit` decides
// whether handles pass to the child at all. The caller must close both handles in the returned
// information.
PROCESS_INFORMATION create(const std::vector<std::string>& arguments, STARTUPINFOW& startup, DWORD flags,
                           bool inherit) {
  if (arguments.empty()) throw ValidationError("a process needs a program to run");
  refuse_embedded_nul(arguments);
  const std::wstring program = widen(program_path(arguments.front()));
  std::wstring command_line = widen(windows_command_line(arguments));
  // Our programs' keys stay ours: a server or installer we start has no use
  // for them.
  std::wstring environment = ::zorvik::detail::environment_without_secrets();
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                        flags | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup, &info)) {
    throw_start_error(arguments.front());
  }
  return info;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& arguments) {
  // Both pipe ends and the NUL handle are created inheritable; the read end then loses that flag,
  // so the child only gets the write end.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) throw OsError("cannot create a pipe");
  Handle reader(read_end);
  Handle writer(write_end);
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, 0, nullptr));

  // Only the three standard handles are inherited.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  // The first InitializeProcThreadAttributeList call only reports the size the list needs, and
  // this buffer holds it for the second call.
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  ::InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  // Although bInheritHandles is TRUE, the handle list limits inheritance to exactly these two
  // handles.
  HANDLE inherited[] = {null_input.value, write_end};
  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                              nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.value;
  startup.StartupInfo.hStdOutput = write_end;
  // Standard output and standard error share the same write end, which merges them into one
  // stream.
  startup.StartupInfo.hStdError = write_end;
  startup.lpAttributeList = attributes;

  Handle job(::CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Kill-on-close ends every process in the job once the last job handle closes, as happens when
  // the WindowsChildProcess is destroyed.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.value, JobObjectExtendedLimitInformation, &limits, sizeof limits);

  PROCESS_INFORMATION info{};
  // The child starts suspended, so it is already in the job before it runs and anything it starts
  // joins the job as well. On failure the attribute list is freed here, while the Handles close
  // the pipe, the NUL input and the job.
  try {
    info = create(arguments, startup.StartupInfo,
                  CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP, true);
  } catch (...) {
    ::DeleteProcThreadAttributeList(attributes);
    throw;
  }
  ::DeleteProcThreadAttributeList(attributes);
  ::AssignProcessToJobObject(job.value, info.hProcess);
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  // The writer Handle closes on return, so the parent holds no write end, and reads reach their
  // end only after the child and everything it started have closed theirs.
  return std::make_unique<WindowsChildProcess>(info.hProcess, job.release(), reader.release(), info.dwProcessId);
}

// No handles are inherited and there is no console. Both returned handles are closed at once, so
// nobody waits for the program and only its id remains.
long start_detached(const std::vector<std::string>& arguments) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  const PROCESS_INFORMATION info =
      create(arguments, startup, DETACHED_PROCESS | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, false);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return static_cast<long>(info.dwProcessId);
}

}  // namespace zorvik::process
