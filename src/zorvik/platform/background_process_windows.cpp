#include <windows.h>

#include <string>
#include <thread>

#include "zorvik/platform/background_process.hpp"
#include "zorvik/platform/child_process.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/windows_common.hpp"

namespace zorvik::process {
namespace {

using ::zorvik::detail::widen;
using ::zorvik::detail::narrow;
using ::zorvik::detail::environment_without_secrets;
using ::zorvik::detail::throw_start_error;

// The process runs in a job of its own, so that ending it reaches what it
// started; the job is closed without killing once the handle lets it go.
class WindowsBackgroundProcess final : public BackgroundProcess {
 public:
  WindowsBackgroundProcess(HANDLE process, HANDLE job, DWORD id) : process_(process), job_(job), id_(id) {}
  ~WindowsBackgroundProcess() override {
    if (!detached_) ::TerminateJobObject(job_, 1);
    ::CloseHandle(job_);
    ::CloseHandle(process_);
  }
  WindowsBackgroundProcess(const WindowsBackgroundProcess&) = delete;
  WindowsBackgroundProcess& operator=(const WindowsBackgroundProcess&) = delete;

  std::optional<int> poll_exit() override { return wait_for(std::chrono::milliseconds(0)); }

  std::optional<int> wait_for(std::chrono::milliseconds limit) override {
    if (::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

  // A program without a console cannot be asked politely: the job ends it.
  void stop(std::chrono::milliseconds grace) override {
    ::TerminateJobObject(job_, 1);
    wait_for(grace);
  }

  void detach() override { detached_ = true; }

  long id() const override { return static_cast<long>(id_); }

 private:
  HANDLE process_;
  HANDLE job_;
  const DWORD id_;
  bool detached_ = false;
};

}  // namespace

std::unique_ptr<BackgroundProcess> BackgroundProcess::start(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw ValidationError("a process needs a program to run");
  refuse_embedded_nul(arguments);
  std::string program = arguments.front();
  if (program.find_first_of("\\/") == std::string::npos) {
    const auto found = find_program(program);
    if (!found) {
      ::SetLastError(ERROR_FILE_NOT_FOUND);
      throw_start_error(program);
    }
    program = found->string();
  }
  const std::wstring wide_program = widen(program);
  std::wstring command_line = widen(windows_command_line(arguments));
  std::wstring environment = environment_without_secrets();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(wide_program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        environment.data(), nullptr, &startup, &info)) {
    throw_start_error(arguments.front());
  }
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  ::AssignProcessToJobObject(job, info.hProcess);
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  return std::make_unique<WindowsBackgroundProcess>(info.hProcess, job, info.dwProcessId);
}

}  // namespace zorvik::process
