#include "zorvik/platform/browser.hpp"

#include <chrono>

#include "zorvik/platform/background_process.hpp"

namespace zorvik::os {

bool open_in_browser(const std::string& url) {
  try {
    auto launcher = process::BackgroundProcess::start({"xdg-open", url});
    if (const auto code = launcher->wait_for(std::chrono::seconds(5))) return *code == 0;
    launcher->detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace zorvik::os
