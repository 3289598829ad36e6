#include <windows.h>
#include <shellapi.h>

#include <string>

#include "zorvik/platform/browser.hpp"
#include "zorvik/platform/windows_common.hpp"

namespace zorvik::os {

bool open_in_browser(const std::string& url) {
  const std::wstring wide = ::zorvik::detail::widen(url);
  // The shell hands the address to the default browser; values above 32
  // mean it accepted it.
  const auto result = ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace zorvik::os
