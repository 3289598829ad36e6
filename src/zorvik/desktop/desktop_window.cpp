// The program's window: DesktopAPI behind the window host. The page's calls
// go to the API; the API reaches the page (approvals, streamed text) through
// the window while it is open.
#include "zorvik/desktop/window.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/desktop/desktop_api.hpp"
#include "zorvik/desktop/instance_lock.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {
namespace {

// The API's way to the page: the window's page while one is attached.
class WindowChannel : public PageChannel {
 public:
  void attach(WindowPage* page) {
    std::lock_guard lock(mutex_);
    page_ = page;
  }
  bool ask_approval(const Json& request) override {
    WindowPage* page = current();
    return page && page->ask_approval(request);
  }
  bool ask_approval_until(const Json& request, std::stop_token stop) override {
    WindowPage* page = current();
    return page && page->ask_approval_until(request, stop);
  }
  void publish(const Json& event) override {
    if (WindowPage* page = current()) page->publish(event);
  }

 private:
  WindowPage* current() {
    std::lock_guard lock(mutex_);
    return page_;
  }
  std::mutex mutex_;
  WindowPage* page_ = nullptr;
};

}  // namespace

int open_desktop_window() {
  if (const auto reason = window_unavailable_reason()) {
    std::cerr << *reason << "\n";
    return 1;
  }
  const auto home = app_home();
  std::optional<InstanceLock> instance;
  try {
    instance.emplace(InstanceLock::acquire(home));
  } catch (const AnotherInstanceError& error) {
    std::cerr << error.what() << "\n";
    return EXIT_ANOTHER_INSTANCE;
  }
  // Shared with the page calls' worker threads, which may outlive the window.
  auto channel = std::make_shared<WindowChannel>();
  DesktopOptions api_options;
  api_options.page = channel.get();
  auto api = std::make_shared<DesktopAPI>(std::move(api_options));

  WindowHandlers handlers;
  handlers.attach = [channel](WindowPage* page) { channel->attach(page); };
  handlers.call = [api](const std::string& method, const Json& arguments) { return api->call(method, arguments); };
  handlers.closed = [api] { api->shutdown(); };
  handlers.open_external = [api](const std::string& url) { api->call("open_external", Json::array({url})); };
  const auto resources = materialized_resources();
  WindowOptions window;
  window.page_root = resources / "ui";
  window.icon = resources / "assets" / "zorvik.ico";
  window.data_directory = home / "data" / "webview";
  const int status = run_window(window, handlers);
  if (calls_left_running() > 0) {
    // A call still runs on a worker that holds the API: end the process
    // without unwinding what it uses.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
  }
  return status;
}

}  // namespace zorvik
