#include <windows.h>
#include <shellapi.h>

#include <string>

#include "zorvik/platform/browser.hpp"

namespace zorvik::os {

bool open_in_browser(const std::string& url) {
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, url.data(), static_cast<int>(url.size()), wide.data(), size);
  // The shell hands the address to the default browser; values above 32
  // mean it accepted it.
  const auto result = ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace zorvik::os
