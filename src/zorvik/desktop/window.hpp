// The desktop window: one GTK window whose whole content is the packaged
// page (resources/ui), served through the "zorvik" URI scheme. The page's
// calls arrive through one script message handler with reply; each runs on
// a worker thread and is answered on the UI thread. The program reaches the
// page through WindowPage (approvals, events) from any thread.
//
// This header carries no GTK types; window_gtk.cpp is the GTK 3 + WebKitGTK
// host, window_none.cpp the form built when those packages are absent.
#pragma once

#include <filesystem>
#include <stop_token>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

// The page inside the window. Thread-safe; valid between the two attach()
// calls of WindowHandlers.
class WindowPage {
 public:
  virtual ~WindowPage() = default;
  // Asks the page's window.zorvikApproval(request) and waits for its answer
  // (a promise is awaited). False for a falsy answer and for every failure:
  // no page yet, a script error, the page reloaded, the window closing.
  // Never call it on the UI thread.
  virtual bool ask_approval(const Json& request) = 0;
  // As ask_approval; when `stop` fires the question is withdrawn: false at
  // once.
  virtual bool ask_approval_until(const Json& request, std::stop_token stop) {
    (void)stop;
    return ask_approval(request);
  }
  // Hands the event to the page's window.zorvikEvent; returns at once.
  virtual void publish(const Json& event) = 0;
};

struct WindowOptions {
  // The folder the "zorvik" scheme serves (resources/ui); nothing outside it.
  std::filesystem::path page_root;
  // The window's icon (an .ico or .png); a missing file is ignored.
  std::filesystem::path icon;
  // Where the web view keeps its storage (local storage, caches).
  std::filesystem::path data_directory;
  // Tests only: a script added to the page after each load, to drive it.
  std::optional<std::string> test_script;
};

struct WindowHandlers {
  // Called on the UI thread with the page before it loads, and with null
  // when the window closes (before `closed`).
  std::function<void(WindowPage* page)> attach;
  // One call of the page, run on a worker thread. The result's JSON text
  // answers the page's promise (the page parses it); an exception rejects it
  // with what().
  std::function<Json(const std::string& method, const Json& arguments)> call;
  // Called once on the UI thread after the window closed.
  std::function<void()> closed;
  // Addresses the page tried to navigate to (links): handed over instead of
  // leaving the page. Runs on a worker thread.
  std::function<void(const std::string& url)> open_external;
};

// The reason no window can be opened here (no display, or a build without
// the window), or nothing when one can. Initialises the toolkit when it can.
std::optional<std::string> window_unavailable_reason();

// Opens the window and runs until it is closed; returns the exit status (0).
// Calls still running when the window closes are waited for a short while;
// how many were left is reported by calls_left_running().
int run_window(const WindowOptions& options, const WindowHandlers& handlers);

// Page calls that had not finished when run_window returned.
int calls_left_running();

}  // namespace zorvik

namespace zorvik {

// `zorvik` with no subcommand: the window over one DesktopAPI on the
// application home, holding the home's instance lock. Returns the exit
// status: 0 after the window closed (and shutdown ran), 1 without a
// display (the message names `zorvik --browser`), 3 when another instance
// holds the home. Defined in desktop_window.cpp.
int open_desktop_window();

}  // namespace zorvik
