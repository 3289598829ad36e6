/*
 * Implements the process functions on Windows with Toolhelp snapshots and process handles.
 * Executables are matched through fs::windows_is_within on the image path, and a process is named
 * for good by its creation FILETIME. Ending a process terminates it at once and then waits for it
 * to finish.
 */
#include <windows.h>
#include <tlhelp32.h>

#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/instances.hpp"
#include "zorvik/platform/windows_common.hpp"

namespace zorvik::os {
namespace {

using ::zorvik::detail::narrow;

// Returns an empty string when the process cannot be opened or queried, and callers skip such a
// process.
std::string image_path(DWORD id) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (process == nullptr) return "";
  wchar_t buffer[32768];
  // On input, the buffer's capacity in wide characters; on output, the characters written, without
  // the terminating null.
  DWORD size = 32768;
  const bool ok = ::QueryFullProcessImageNameW(process, 0, buffer, &size);
  ::CloseHandle(process);
  return ok ? narrow(std::wstring_view(buffer, size)) : "";
}

}  // namespace

long current_process_id() { return static_cast<long>(::GetCurrentProcessId()); }

void set_current_thread_name(const std::string& name) {
  // The first call only measures the converted length, and the second fills a buffer of that size.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), size);
  // Looked up at run time: older systems lack the call.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description != nullptr) set_description(::GetCurrentThread(), wide.c_str());
}

std::vector<long> processes_running_from(const std::filesystem::path& folder) {
  std::vector<long> found;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const std::string root = folder.string();
  for (bool more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId()) continue;
    const std::string path = image_path(entry.th32ProcessID);
    // The key comparison excludes a path whose key equals the folder's own key, so the folder
    // itself is never reported as a running executable.
    if (!path.empty() && fs::windows_is_within(path, root) && fs::windows_path_key(path) != fs::windows_path_key(root)) {
      found.push_back(static_cast<long>(entry.th32ProcessID));
    }
  }
  ::CloseHandle(snapshot);
  return found;
}

std::optional<std::uint64_t> process_start_time(long id) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD exit_code = 0;
  // An opened handle can belong to a process that has already exited. The exit code must still be
  // STILL_ACTIVE for a start time to be returned.
  const bool running = ::GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE;
  const bool ok = ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  ::CloseHandle(process);
  if (!running || !ok) return std::nullopt;
  // Joins the two 32-bit halves of the creation FILETIME into one 64-bit count.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Terminates at once with exit code 1, then waits up to 5000 ms for the process handle to become
// signalled.
void end_process(long id, std::chrono::milliseconds) {
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return;
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, 5000);
  ::CloseHandle(process);
}

}  // namespace zorvik::os
