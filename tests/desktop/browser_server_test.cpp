// Browser mode over real loopback HTTP. Requests are written byte for byte
// on a plain socket, so that paths, headers and bodies reach the server
// exactly as a hostile page or program could send them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "desktop/desktop_fixture.hpp"
#include "zorvik/desktop/browser_server.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

using namespace std::chrono_literals;
namespace ollama_reply = testing::ollama;

constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "cannot connect";
  return fd;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads what arrives within `limit`; false at the end of the stream.
bool read_some(int fd, std::string& into, std::chrono::milliseconds limit) {
  pollfd waiting{fd, POLLIN, 0};
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return true;
  char buffer[65536];
  const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
  if (count <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(count));
  return true;
}

struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
  Json json() const { return json::try_parse(body).value_or(Json("not json: " + body)); }
};

RawResponse parse_response(const std::string& raw) {
  RawResponse response;
  const auto split = raw.find("\r\n\r\n");
  response.head = raw.substr(0, split);
  response.body = split == std::string::npos ? "" : raw.substr(split + 4);
  if (raw.size() > 12) response.status = std::atoi(raw.substr(9, 3).c_str());
  return response;
}

struct Header {
  std::string name;
  std::string value;
};

class BrowserServerTest : public testing::DesktopFixture {
 protected:
  BrowserServerTest() {
    home_.write("ui/index.html", "<!doctype html><title>page</title>");
    home_.write("ui/app.js", "console.log('page');");
    home_.write("ui/.hidden", "hidden");
    home_.write("secret.txt", "outside the page");
  }

  ~BrowserServerTest() override { stop_server(); }

  void start_server() {
    BrowserServerOptions options;
    options.ui_root = home_.path() / "ui";
    options.token = TOKEN;
    server_ = std::make_unique<BrowserServer>(api(), options);
    port_ = server_->port();
    serving_ = std::thread([this] { server_->run(); });
  }

  void stop_server() {
    if (server_) server_->stop();
    if (serving_.joinable()) serving_.join();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // One request on its own connection; headers given replace the defaults
  // of the same name, an empty value removes one.
  RawResponse request(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::vector<Header>& headers = {}) {
    std::vector<Header> all{{"Host", host()},
                            {"Authorization", std::string("Bearer ") + TOKEN},
                            {"Content-Type", "application/json"},
                            {"Content-Length", std::to_string(body.size())},
                            {"Connection", "close"}};
    for (const auto& header : headers) {
      std::erase_if(all, [&](const Header& h) { return h.name == header.name; });
      if (!header.value.empty()) all.push_back(header);
    }
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& header : all) text += header.name + ": " + header.value + "\r\n";
    text += "\r\n" + body;
    const int fd = connect_to(port_);
    send_all(fd, text);
    std::string raw;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (read_some(fd, raw, 200ms) && std::chrono::steady_clock::now() < deadline) {
    }
    ::close(fd);
    return parse_response(raw);
  }

  RawResponse call(const std::string& method, const Json& arguments) {
    return request("POST", "/api/" + method, json::dump(arguments));
  }

  std::unique_ptr<BrowserServer> server_;
  std::thread serving_;
  int port_ = 0;
};

// An open event stream read as it arrives.
class EventStream {
 public:
  EventStream(int port, const std::string& host) : fd_(connect_to(port)) {
    send_all(fd_, "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " + TOKEN + "\r\n\r\n");
  }
  ~EventStream() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The data of the next event of that name, waiting up to 20 s.
  std::optional<Json> next(const std::string& name) {
    const std::string marker = "event: " + name + "\ndata: ";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto found = buffer_.find(marker, consumed_);
      const auto end = found == std::string::npos ? found : buffer_.find("\n", found + marker.size());
      if (end != std::string::npos) {
        consumed_ = end;
        return json::parse(buffer_.substr(found + marker.size(), end - found - marker.size()));
      }
      if (!read_some(fd_, buffer_, 200ms)) return std::nullopt;
    }
    return std::nullopt;
  }
  const std::string& received() const { return buffer_; }

 private:
  int fd_;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

TEST_F(BrowserServerTest, ThePageFilesAndNothingElse) {
  start_server();
  const RawResponse index = request("GET", "/", "", {{"Authorization", ""}});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<!doctype html><title>page</title>");
  EXPECT_NE(index.head.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(index.head.find("Content-Security-Policy: default-src 'self'; script-src 'self';"), std::string::npos);
  const RawResponse script = request("GET", "/app.js", "", {{"Authorization", ""}});
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.head.find("Content-Type: text/javascript"), std::string::npos);

  for (const std::string target : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/%2E%2E%2Fsecret.txt",
                                   "/ui/../../secret.txt", "/.hidden", "/missing.js", "/%2e%2e%5csecret.txt",
                                   "/..\\secret.txt"}) {
    SCOPED_TRACE(target);
    const RawResponse response = request("GET", target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body.find("outside the page"), std::string::npos);
  }
  EXPECT_EQ(request("GET", "/", "", {{"Host", "attacker.example:" + std::to_string(port_)}}).status, 403);
}

// Every refusal happens before the call runs: no runtime, no database, no
// model server asked; and no cross-origin header is ever sent.
TEST_F(BrowserServerTest, RefusedRequestsRunNothing) {
  start_server();
  const std::string port = std::to_string(port_);
  struct Case {
    std::string what;
    std::string method;
    std::string target;
    std::string body;
    std::vector<Header> headers;
    int status;
  };
  const std::string over_limit = std::to_string(MAX_REQUEST_BYTES + 1);
  const std::vector<Case> cases{
      {"no token", "POST", "/api/bootstrap", "", {{"Authorization", ""}}, 401},
      {"wrong token", "POST", "/api/bootstrap", "", {{"Authorization", "Bearer 0123"}}, 401},
      {"token of the right length", "POST", "/api/bootstrap", "",
       {{"Authorization", "Bearer " + std::string(64, 'f')}}, 401},
      {"not bearer", "POST", "/api/bootstrap", "", {{"Authorization", std::string("Basic ") + TOKEN}}, 401},
      {"token in the events", "GET", "/api/events", "", {{"Authorization", ""}}, 401},
      {"foreign origin", "POST", "/api/bootstrap", "", {{"Origin", "http://attacker.example"}}, 403},
      {"origin on another port", "POST", "/api/bootstrap", "", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"foreign host", "POST", "/api/bootstrap", "", {{"Host", "attacker.example:" + port}}, 403},
      {"host without port", "POST", "/api/bootstrap", "", {{"Host", "127.0.0.1"}}, 403},
      {"form", "POST", "/api/send_message", "prompt=hi", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"plain text", "POST", "/api/send_message", "[\"hi\"]", {{"Content-Type", "text/plain"}}, 415},
      {"no content type", "POST", "/api/send_message", "[\"hi\"]", {{"Content-Type", ""}}, 415},
      {"over 16 MiB, refused unread", "POST", "/api/send_message", "", {{"Content-Length", over_limit}}, 413},
      {"bad JSON", "POST", "/api/send_message", "[\"hi\"", {}, 400},
      {"bad UTF-8", "POST", "/api/send_message", "[\"\xff\xfe\"]", {}, 400},
      {"unknown method", "POST", "/api/format_disk", "", {}, 404},
      {"too many arguments", "POST", "/api/send_message", "[\"hi\", \"auto\", false, 1]", {}, 400},
      {"missing argument", "POST", "/api/load_conversation", "[]", {}, 400},
      {"wrong type", "POST", "/api/send_message", "{\"prompt\": 5}", {}, 400},
      {"approval of nothing", "POST", "/api/approval", "{\"id\": \"1\", \"approved\": true}", {}, 404},
      {"approval malformed", "POST", "/api/approval", "{\"id\": 1}", {}, 400},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const RawResponse response = request(row.method, row.target, row.body, row.headers);
    EXPECT_EQ(response.status, row.status) << response.head << "\n" << response.body;
    EXPECT_EQ(text::to_lower(response.head).find("access-control-"), std::string::npos);
    if (row.status != 401 && row.status != 403) {
      EXPECT_TRUE(response.json().contains("error")) << response.body;
    }
  }
  EXPECT_FALSE(database_exists());
  EXPECT_TRUE(model_.requests().empty());
}

TEST_F(BrowserServerTest, CallsAnswerResultsAndFailures) {
  start_server();
  const RawResponse catalog = call("get_locale_catalog", Json::array({"en"}));
  EXPECT_EQ(catalog.status, 200);
  EXPECT_EQ(catalog.json()["result"], api().call("get_locale_catalog", Json::array({"en"})));
  EXPECT_EQ(request("POST", "/api/reset_conversation", "", {{"Content-Type", ""}}).json(),
            Json::object({{"result", {{"ok", true}}}}));
  // Allowed origins: the server's own, in either spelling.
  EXPECT_EQ(request("POST", "/api/reset_conversation", "null",
                    {{"Origin", "http://localhost:" + std::to_string(port_)}, {"Host", "localhost:" + std::to_string(port_)}})
                .status,
            200);
  EXPECT_EQ(call("send_message", Json::array({" "})).json(),
            Json::object({{"result", {{"ok", false}, {"error", "اكتب رسالة أولاً."}}}}));
  const RawResponse failure = call("load_conversation", Json::array({"no-such-id"}));
  EXPECT_EQ(failure.status, 500);
  EXPECT_EQ(failure.json(), Json::object({{"error", "no-such-id"}}));
}

// The model asks for a tool that needs approval; the page answers through
// the event stream.
TEST_F(BrowserServerTest, ApprovalsGoThroughTheEventStream) {
  std::atomic<int> tool_results_ok{0};
  model_.respond_with("/api/chat", [&](const Json& body) -> std::optional<testing::ScriptedReply> {
    const Json& last = body["messages"].back();
    if (last["role"] != "tool") {
      return ollama_reply::stream({}, {ollama_reply::tool_call("remember", {{"text", "</script> note"}})});
    }
    if (last["content"].get<std::string>().find("\"ok\": true") != std::string::npos) ++tool_results_ok;
    return ollama_reply::stream({"all ", "done"});
  });
  start_server();
  EventStream events(port_, host());
  RawResponse answer;
  std::thread turn([&] { answer = call("send_message", Json::array({"remember this note"})); });
  const auto approval = events.next("approval");
  ASSERT_TRUE(approval) << events.received();
  EXPECT_EQ((*approval)["name"], "remember");
  EXPECT_EQ((*approval)["arguments"]["text"], "</script> note");
  const std::string id = (*approval)["id"];
  EXPECT_EQ(request("POST", "/api/approval", json::dump({{"id", id}, {"approved", true}})).status, 200);
  turn.join();
  EXPECT_EQ(answer.json()["result"]["ok"], true) << answer.body;
  EXPECT_EQ(answer.json()["result"]["answer"], "all done");
  EXPECT_EQ(tool_results_ok.load(), 1);
  // The same approval cannot be answered twice.
  EXPECT_EQ(request("POST", "/api/approval", json::dump({{"id", id}, {"approved", true}})).status, 404);
}

// With no page listening, or when the page goes away while the user would
// decide, the approval is refused and the turn ends (it holds the main lock).
TEST_F(BrowserServerTest, AnApprovalNobodyCanAnswerIsRefused) {
  std::atomic<int> refusals{0};
  model_.respond_with("/api/chat", [&](const Json& body) -> std::optional<testing::ScriptedReply> {
    const Json& last = body["messages"].back();
    if (last["role"] != "tool") return ollama_reply::stream({}, {ollama_reply::tool_call("remember", {{"text", "x"}})});
    if (last["content"].get<std::string>().find("\"ok\": false") != std::string::npos) ++refusals;
    return ollama_reply::stream({"refused"});
  });
  start_server();
  EXPECT_EQ(call("send_message", Json::array({"remember x"})).json()["result"]["ok"], true);
  EXPECT_EQ(refusals.load(), 1);

  auto events = std::make_unique<EventStream>(port_, host());
  RawResponse answer;
  std::thread turn([&] { answer = call("send_message", Json::array({"remember x again"})); });
  ASSERT_TRUE(events->next("approval"));
  events.reset();  // the page closes
  turn.join();
  EXPECT_EQ(answer.json()["result"]["ok"], true) << answer.body;
  EXPECT_EQ(refusals.load(), 2);
}

TEST_F(BrowserServerTest, TheStreamedAnswerArrivesAsDeltaEvents) {
  start_server();
  EventStream events(port_, host());
  const RawResponse answer = call("send_message", Json::array({"hello there"}));
  ASSERT_EQ(answer.json()["result"]["ok"], true) << answer.body;
  std::string streamed;
  while (text::trim(streamed) != answer.json()["result"]["answer"]) {
    const auto delta = events.next("delta");
    ASSERT_TRUE(delta) << events.received();
    if ((*delta)["type"] != "answer.delta") continue;  // the turn's steps
    EXPECT_EQ((*delta)["conversation_id"], answer.json()["result"]["conversation_id"]);
    streamed += (*delta)["delta"].get<std::string>();
  }
}

// A page reloaded while its turn runs: the turn still ends, and the reloaded
// page lists it.
TEST_F(BrowserServerTest, ATurnWhosePageWentAwayFinishesAndIsListed) {
  model_.set_answer_delay(300ms);
  start_server();
  const std::string body = json::dump(Json::array({"a question before the reload"}));
  const int fd = connect_to(port_);
  send_all(fd, "POST /api/send_message HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + TOKEN +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
  ASSERT_TRUE(model_.wait_for_requests(1));
  ::close(fd);
  Json listed;
  for (int attempt = 0; attempt < 100; ++attempt) {
    listed = call("list_conversations", nullptr).json()["result"];
    if (listed.size() == 1 && listed[0]["message_count"] == 2) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["message_count"], 2);
}

TEST_F(BrowserServerTest, TheShutdownMethodEndsTheServer) {
  install_fake_ollama();
  start_server();
  const RawResponse response = call("shutdown", nullptr);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.json(), Json::object({{"result", nullptr}}));
  serving_.join();  // run() returned
  EXPECT_TRUE(ollama_starts().empty());
}

}  // namespace
}  // namespace zorvik
