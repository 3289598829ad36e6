// Browser mode: the desktop bridge over HTTP on the loopback interface, for
// a browser showing the packaged page.
//
//   GET  /, /<file>      the page's files (no token: they hold no secrets)
//   POST /api/METHOD     one bridge call: {"result": ...} or {"error": ...}
//   GET  /api/events     the event stream (approvals, streamed text)
//   POST /api/approval   the page's answer to an approval
//
// Every /api/ request needs the per-run token as "Authorization: Bearer",
// a Host naming this server on 127.0.0.1 or localhost and, when an Origin
// header is sent, this server's own origin; calls take JSON only, at most
// 16 MiB (refused before it is read). No cross-origin headers are ever sent.
// An approval goes to the page through the event stream; with no stream
// open, or when every stream that got it closes, it is refused at once.
//
// Thread-safety: run() blocks one thread; stop(), url() and the PageChannel
// members may be called from any other.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "zorvik/desktop/desktop_api.hpp"

namespace zorvik {

// The largest request body: above the largest argument a call takes.
inline constexpr std::size_t MAX_REQUEST_BYTES = 16 * 1024 * 1024;

struct BrowserServerOptions {
  // 0: any free port.
  int port = 0;
  // The page's folder; absent: resources/ui of the program.
  std::filesystem::path ui_root;
  // Empty: 32 random bytes in hexadecimal.
  std::string token;
};

class BrowserServer final : public PageChannel {
 public:
  // Binds 127.0.0.1 (throws OsError when the port cannot be bound) and
  // becomes the API's page channel. The API must outlive the server.
  BrowserServer(DesktopAPI& api, BrowserServerOptions options);
  ~BrowserServer() override;
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  int port() const;
  const std::string& token() const;
  // http://127.0.0.1:PORT/#token=TOKEN
  std::string url() const;

  // Serves until stop() (or the `shutdown` method) ends it.
  void run();
  // Refuses the pending approvals, ends the event streams and the server.
  void stop();

  bool ask_approval(const Json& request) override;
  bool ask_approval_until(const Json& request, std::stop_token stop) override;
  void publish(const Json& event) override;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  DesktopAPI& api_;
};

// `zorvik --browser [--port N]`: holds the home's instance lock (exit 3 when
// another holds it), prints the URL line, serves until SIGINT, SIGTERM or
// `shutdown`, then shuts the API down. Returns the exit status.
int run_browser_mode(int port);

}  // namespace zorvik
