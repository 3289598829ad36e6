// Shared by the Windows forms of the platform layer: UTF-8 to UTF-16 and
// back (the system's wide-character calls take and give UTF-16), and what
// every process starter needs — the environment block without our secrets
// and the start error.
#pragma once

#include <windows.h>

#include <cwchar>
#include <string>
#include <string_view>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/process.hpp"

namespace zorvik::detail {

inline std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

inline std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

// The inherited environment block without the secret variables (the API
// keys, whatever .env added), for CreateProcessW with
// CREATE_UNICODE_ENVIRONMENT.
inline std::wstring environment_without_secrets() {
  std::wstring block;
  wchar_t* strings = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    // Entries such as "=C:=C:\..." start with "=" and are kept.
    const auto equals = text.find(L'=', 1);
    if (os::is_secret_variable(narrow(text.substr(0, equals)))) continue;
    block.append(text);
    block.push_back(L'\0');
  }
  if (strings != nullptr) ::FreeEnvironmentStringsW(strings);
  block.push_back(L'\0');
  return block;
}

// Throws the ProcessStartError of the last failed start of `program`.
[[noreturn]] inline void throw_start_error(const std::string& program) {
  const DWORD code = ::GetLastError();
  const ErrorKind kind = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ErrorKind::NotFound
                         : code == ERROR_ACCESS_DENIED                               ? ErrorKind::PermissionDenied
                                                                                     : ErrorKind::Other;
  throw process::ProcessStartError("[WinError " + std::to_string(code) + "] cannot start '" + program + "'", kind);
}

}  // namespace zorvik::detail
