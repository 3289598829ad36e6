// An HTTP server on 127.0.0.1 with a port chosen by the system, serving on
// its own thread until the object goes. Tests register handlers on
// `server()` before calling start().
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace zorvik::testing {

// A loopback port that nothing listened on a moment ago.
int unused_loopback_port();

class LoopbackServer {
 public:
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds a free port (or `port` when not 0) on the address and starts
  // serving. The address is a loopback one in tests ("127.0.0.2" and "::1"
  // work too).
  void start(int port = 0, const std::string& address = "127.0.0.1");
  void stop();

  int port() const { return port_; }
  std::string url() const {
    const bool v6 = address_.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
  }
  const std::string& address() const { return address_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string address_ = "127.0.0.1";
};

}  // namespace zorvik::testing

namespace zorvik::testing {

// A loopback port that accepts connections (the system completes them from
// its backlog) and never reads or answers: a server that hangs. Clients wait
// until their own time-outs fire. The port closes with the object.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zorvik::testing
