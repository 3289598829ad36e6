// The window in a build without GTK 3 and WebKitGTK: none can be opened, and
// `zorvik` says so and names browser mode.
#include "zorvik/desktop/window.hpp"

#include <iostream>

namespace zorvik {

std::optional<std::string> window_unavailable_reason() {
  return "This build has no window (GTK 3 and WebKitGTK 4.1 were missing): run `zorvik --browser` to use Zorvik in "
         "a browser.";
}

int run_window(const WindowOptions&, const WindowHandlers&) {
  std::cerr << *window_unavailable_reason() << "\n";
  return 1;
}

int calls_left_running() { return 0; }

}  // namespace zorvik
