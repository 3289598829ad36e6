// The system's default browser.
#pragma once

#include <string>

namespace zorvik::os {

// Hands `url` to the user's default browser (here `xdg-open`, started with
// an argument list, never through a shell). True when the launcher accepted
// it: it ended successfully, or it is still running after a short wait (a
// browser started in the foreground). Never throws.
bool open_in_browser(const std::string& url);

}  // namespace zorvik::os
