/*
 * Windows form of ask_yes_no: a system-modal message box with Yes and No buttons, where only the
 * Yes button returns true.
 */
#include <windows.h>

#include "zorvik/platform/dialogs.hpp"
#include "zorvik/platform/windows_common.hpp"

namespace zorvik::os {
namespace {

using ::zorvik::detail::widen;

}  // namespace

bool ask_yes_no(const std::string& title, const std::string& text) {
  const int answer = ::MessageBoxW(nullptr, widen(text).c_str(), widen(title).c_str(),
                                   MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL);
  return answer == IDYES;
}

}  // namespace zorvik::os
