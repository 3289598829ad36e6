#include <windows.h>

#include "zorvik/platform/dialogs.hpp"

namespace zorvik::os {
namespace {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

}  // namespace

bool ask_yes_no(const std::string& title, const std::string& text) {
  const int answer = ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                                   MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL);
  return answer == IDYES;
}

}  // namespace zorvik::os
