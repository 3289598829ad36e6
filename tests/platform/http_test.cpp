/*
 * Tests the HTTP client in http against a loopback server started by the fixture. SetUp registers
 * routes that return whole bodies, error statuses, redirects, and chunked bodies with set pauses,
 * then starts the server. Each test builds a request with get and sends it through send,
 * send_lines or send_streaming. TearDown sets release_ before stopping the server, which ends the
 * stalling route's wait. LineSplitter and EventStreamParser are tested on their own, without the
 * server.
 */
#include "zorvik/platform/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakes/loopback_server.hpp"
#include "zorvik/platform/event_stream.hpp"

namespace zorvik::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& server = loopback_.server();
    server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Test", "yes");
      res.set_content("hello", "text/plain");
    });
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"error":"not here"})", "application/json");
    });
    server.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello");
    });
    server.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/x-ndjson", [](size_t, httplib::DataSink& sink) {
        // Lines split across chunks, a CRLF ending and no final line feed.
        sink.write("{\"a\":", 5);
        std::this_thread::sleep_for(20ms);
        sink.write("1}\n{\"b\":2}\r\n", 12);
        sink.write("last", 4);
        sink.done();
        return true;
      });
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        // Data every 100 ms for a second: never idle longer than the limit.
        for (int i = 0; i < 10; ++i) {
          sink.write("x\n", 2);
          std::this_thread::sleep_for(100ms);
        }
        sink.done();
        return true;
      });
    });
    // Sends one line, then waits up to 100 times 20 ms (two seconds) unless release_ is set, so
    // reads after the first line stall.
    server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("first\n", 6);
        for (int i = 0; i < 100 && !release_.load(); ++i) std::this_thread::sleep_for(20ms);
        sink.done();
        return true;
      });
    });
    server.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        sink.write("partial\n", 8);
        return false;  // closes the connection in the middle of the body
      });
    });
    loopback_.start();
  }

  void TearDown() override {
    // Ends the wait loop of any /stall handler still running before the server stops.
    release_ = true;
    loopback_.stop();
  }

  Request get(const std::string& path) {
    Request request;
    request.url = loopback_.url() + path;
    // A generous per-read limit in seconds; the tests that probe time-outs lower it.
    request.read_timeout = 5;
    return request;
  }

  LoopbackServer loopback_;
  std::atomic<bool> release_{false};
};

TEST_F(HttpTest, ReadsAWholeResponseWithHeaders) {
  const Response response = send(get("/hello"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  // Header lookup ignores case: the server sends "X-Test".
  EXPECT_EQ(response.header("x-test"), "yes");
  EXPECT_TRUE(response.ok());
}

TEST_F(HttpTest, SendsAJsonBody) {
  // json_request sets a Content-Type of application/json, which the echo route returns in front of
  // the body.
  const Response response = send(json_request("POST", loopback_.url() + "/echo", R"({"k":"ك"})"));
  EXPECT_EQ(response.body, R"(application/json|{"k":"ك"})");
}

TEST_F(HttpTest, ErrorStatusIsAResponseNotAnException) {
  // A 404 comes back as a response with its body; send does not throw on it.
  const Response response = send(get("/missing"));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, R"({"error":"not here"})");
}

TEST_F(HttpTest, RedirectsOnlyWhenAsked) {
  // Without follow_redirects the 302 itself is returned. With it, the response reports the final
  // URL.
  EXPECT_EQ(send(get("/redirect")).status, 302);
  Request request = get("/redirect");
  request.follow_redirects = true;
  const Response followed = send(request);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "hello");
  EXPECT_EQ(followed.url, loopback_.url() + "/hello");
}

TEST_F(HttpTest, DeliversLinesAsTheyArrive) {
  std::vector<std::string> lines;
  const Response response = send_lines(get("/lines"), [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(response.status, 200);
  // Lines split across chunks are joined, the CRLF ending is stripped, and the last line is
  // delivered even without a line feed.
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "last"}));
  // Delivered lines are not also kept in the body.
  EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpTest, ErrorBodyOfAStreamIsCollectedNotDelivered) {
  int delivered = 0;
  const Response response = send_lines(get("/missing"), [&](std::string_view) { ++delivered; });
  EXPECT_EQ(response.status, 404);
  // For a non-2xx status the handler is never called, and the body is kept in the response
  // instead.
  EXPECT_EQ(delivered, 0);
  EXPECT_EQ(response.body, R"({"error":"not here"})");
}

TEST_F(HttpTest, ReadTimeoutIsPerReadNotPerRequest) {
  Request request = get("/slow");
  request.read_timeout = 0.5;  // the whole response takes a second
  int lines = 0;
  EXPECT_NO_THROW(send_lines(request, [&](std::string_view) { ++lines; }));
  EXPECT_EQ(lines, 10);

  Request stalled = get("/stall");
  // After "first" the route is silent for up to two seconds, well past 0.3, so a read times out.
  // The error reports the kind name ReadTimeout and the general kind TimedOut.
  stalled.read_timeout = 0.3;
  try {
    send_lines(stalled, [](std::string_view) {});
    FAIL() << "expected a read time-out";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind_name(), "ReadTimeout");
    EXPECT_EQ(error.kind(), ErrorKind::TimedOut);
  }
}

TEST_F(HttpTest, StopTokenAbortsPromptly) {
  std::stop_source stop;
  std::atomic<bool> got_first{false};
  std::thread canceller([&] {
    // Waits up to 400 times 5 ms for the first line, then requests a stop whether or not it
    // arrived.
    for (int i = 0; i < 400 && !got_first; ++i) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  try {
    // The stop token is the third argument; cancellation surfaces as a TransportError of kind
    // Cancelled.
    send_lines(get("/stall"), [&](std::string_view) { got_first = true; }, stop.get_token());
    FAIL() << "expected cancellation";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.transport_kind(), TransportKind::Cancelled);
  }
  canceller.join();
  // The stall lasts two seconds; cancellation must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST_F(HttpTest, ConnectionFailuresHaveKindNames) {
  Request request;
  // Connecting to the port from unused_loopback_port fails with the kind name ConnectError.
  request.url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port()) + "/";
  try {
    send(request);
    FAIL() << "expected a connection error";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind_name(), "ConnectError");
  }
  request.url = "ftp://127.0.0.1/";
  // The ftp scheme is rejected with a TransportError as well.
  EXPECT_THROW(send(request), TransportError);
}

TEST_F(HttpTest, ABodyCutShortIsAProtocolError) {
  std::vector<std::string> lines;
  try {
    send_lines(get("/cut"), [&](std::string_view line) { lines.emplace_back(line); });
    FAIL() << "expected a transport error";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind_name(), "RemoteProtocolError");
  }
  // The complete line sent before the cut is still delivered.
  EXPECT_EQ(lines, std::vector<std::string>{"partial"});
}

TEST_F(HttpTest, HandlerExceptionsPropagateAndEndTheTransfer) {
  // An exception from the line handler is rethrown as is, not wrapped in a TransportError.
  EXPECT_THROW(send_lines(get("/slow"), [](std::string_view) { throw std::logic_error("stop here"); }),
               std::logic_error);
}

TEST(LineSplitterTest, SplitsAcrossPieces) {
  std::vector<std::string> lines;
  LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
  // "da" and "ta: 1\n" join into "data: 1", and the blank line gives an empty line. "\r" then "\n"
  // across two pieces is one CRLF, and finish delivers the unterminated "tail".
  for (std::string_view piece : {"da", "ta: 1\n\nda", "ta: 2\r", "\n", "tail"}) splitter.feed(piece);
  splitter.finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"data: 1", "", "data: 2", "tail"}));
}

// The head handler sees a 2xx response's headers before its body, and is
// not called for other statuses.
TEST_F(HttpTest, HeadHandlerSeesHeadersBeforeTheBody) {
  std::vector<std::string> seen;
  const HeadHandler on_head = [&](const Response& head) {
    seen.push_back("head " + std::to_string(head.status) + " " + head.header("X-Test").value_or("-"));
  };
  const DataHandler on_data = [&](std::string_view data) { seen.push_back("data " + std::string(data)); };
  send_streaming(get("/hello"), on_head, on_data);
  EXPECT_EQ(seen, (std::vector<std::string>{"head 200 yes", "data hello"}));
  seen.clear();
  const Response missing = send_streaming(get("/missing"), on_head, on_data);
  EXPECT_TRUE(seen.empty());
  // The 404 body never reaches on_data; it is kept in the returned response.
  EXPECT_EQ(missing.body, R"({"error":"not here"})");
}

TEST(EventStreamParserTest, FramesEventsAsTheStandardSays) {
  // Each case feeds its pieces in order, calls finish, then checks the dispatched events, the last
  // event id and the retry time.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> expected;  // "type|data|id" per event
    std::string last_id;
    long retry_ms;  // -1: none
  } cases[] = {
      {"one event", {"data: {\"a\":1}\n\n"}, {"message|{\"a\":1}|"}, "", -1},
      {"split anywhere, CRLF endings", {"da", "ta: x\r", "\n", "\r\n"}, {"message|x|"}, "", -1},
      {"several data lines joined", {"data: a\ndata:b\ndata:  c\n\n"}, {"message|a\nb\n c|"}, "", -1},
      {"comments and unknown fields passed over", {": keep-alive\nfoo: bar\ndata: x\n\n"}, {"message|x|"}, "", -1},
      {"event type and id", {"event: note\nid: 7\ndata: x\n\n"}, {"note|x|7"}, "7", -1},
      {"an id stays until the next", {"id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n"},
       {"message|a|1", "message|b|1", "message|c|"}, "", -1},
      {"an id alone dispatches nothing", {"id: ev-1\nretry: 20\ndata\n"}, {}, "ev-1", 20},
      {"an empty data line is an event", {"data\n\n"}, {"message||"}, "", -1},
      {"retry needs digits", {"retry: 1.5\nretry: x\n\n"}, {}, "", -1},
      {"an unfinished event is dropped", {"data: a\n\ndata: b\n"}, {"message|a|"}, "", -1},
      {"a byte order mark opens the stream", {"\xEF\xBB\xBF" "data: x\n\n"}, {"message|x|"}, "", -1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> events;
    // The default type is "message", and an "id" line without a value clears the id. Only a blank
    // line dispatches an event, so an event still open at finish is dropped.
    EventStreamParser parser(
        [&](const ServerSentEvent& event) { events.push_back(event.type + "|" + event.data + "|" + event.id); });
    for (const std::string& piece : row.pieces) parser.feed(piece);
    parser.finish();
    EXPECT_EQ(events, row.expected);
    EXPECT_EQ(parser.last_event_id(), row.last_id);
    // retry() stays empty unless a retry field made only of digits was seen; its count is in
    // milliseconds.
    EXPECT_EQ(parser.retry() ? parser.retry()->count() : -1, row.retry_ms);
  }
}

TEST(EventStreamParserTest, BoundsEventsAndLinesAndResumesFromAnId) {
  // The second argument is a size limit of 16. A single unfinished line of 26 bytes already
  // exceeds it.
  EventStreamParser lines([](const ServerSentEvent&) {}, 16);
  EXPECT_THROW(lines.feed("data: " + std::string(20, 'x')), EventTooLargeError);
  EventStreamParser events([](const ServerSentEvent&) {}, 16);
  // Each line is 16 characters without its line feed, but the data joined from both, 21
  // characters, is over the limit.
  EXPECT_THROW(events.feed("data: 0123456789\ndata: 0123456789\n"), EventTooLargeError);
  std::string id;
  // The third argument seeds the last event id, so an event whose stream gives no id carries
  // "ev-1".
  EventStreamParser resumed([&](const ServerSentEvent& event) { id = event.id; }, 0, "ev-1");
  resumed.feed("data: x\n\n");
  EXPECT_EQ(id, "ev-1");
}

}  // namespace
}  // namespace zorvik::http
