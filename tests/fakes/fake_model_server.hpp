// A model server on loopback that speaks the protocols the providers use,
// with scripted replies and captured requests.
//
// Ollama: GET /api/version, GET /api/tags, POST /api/chat (complete or
// newline-delimited JSON stream), POST /api/show (404 unless scripted).
// Chat completions, under /v1 and at the root alike (a llama.cpp or vLLM
// server, a custom cloud endpoint, DeepSeek): GET /health, GET /models,
// POST /chat/completions (one JSON object, or server-sent events with a
// usage event when "stream_options" asks for it, then "[DONE]").
// Replies queued with enqueue() for a path are played first, in order; with
// none queued, the server answers like a small echoing model, so it can also
// be run by hand (fake_model_server program) to try the command line against
// it.
// A chat request whose last user message contains "#fail" is answered with
// HTTP 500 whatever is queued, and an answer delay (set_answer_delay) makes
// every chat answer wait that long first. At least FAKE_SERVER_THREADS
// requests are served at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/loopback_server.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik::testing {

// One scripted answer: the status and the body sent in pieces.
struct ScriptedReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::string> chunks;
  std::chrono::milliseconds delay_before{0};
  std::chrono::milliseconds delay_between{0};
  // Close the connection after the chunks instead of ending the body.
  bool cut_after_chunks = false;
  // Called when the client closed the connection before the last chunk.
  std::function<void()> on_client_gone;

  // A plain reply with a whole body.
  static ScriptedReply body(int status, std::string text, std::string content_type = "application/json");
};

struct CapturedRequest {
  std::string method;
  std::string path;
  std::string body;
  Json json;  // the body decoded, null when it is not JSON
  std::map<std::string, std::string> headers;
};

// Builders for Ollama's reply forms.
namespace ollama {
// A complete /api/chat answer.
ScriptedReply chat(const std::string& content, const std::vector<Json>& tool_calls = {},
                   int prompt_eval_count = 0, int eval_count = 0);
// A streamed /api/chat answer: one line per piece, then a closing line with
// "done" true and the counts (left out when both are zero).
ScriptedReply stream(const std::vector<std::string>& pieces, const std::vector<Json>& tool_calls = {},
                     int prompt_eval_count = 0, int eval_count = 0);
// One tool call in Ollama's form ("arguments" an object).
Json tool_call(const std::string& name, const Json& arguments);
}  // namespace ollama

// Builders for the chat-completions reply forms.
namespace chat_completions {
// A complete /chat/completions answer with one choice; `usage` is left out
// when null.
ScriptedReply reply(const std::string& content, const std::vector<Json>& tool_calls = {},
                    const Json& usage = nullptr);
// One server-sent event carrying `value`: "data: " + JSON + a blank line.
std::string event(const Json& value);
// A stream event with one choice holding `delta` and `finish_reason`.
Json delta_event(const Json& delta, const Json& finish_reason = nullptr);
// The closing event of a stream that asked for usage: no choices, a usage.
Json usage_event(const Json& usage);
// {"prompt_tokens", "completion_tokens", "total_tokens"}
Json usage(int prompt_tokens, int completion_tokens);
// One tool-call fragment as servers stream them; empty parts are left out.
Json tool_call_fragment(int index, const std::string& id, const std::string& name,
                        const std::string& arguments_piece);
// A streamed answer: an event per text piece, an event per tool-call
// fragment, a closing event with the finish reason, a usage event when
// `usage` is not null, then "data: [DONE]".
ScriptedReply stream(const std::vector<std::string>& pieces, const std::vector<Json>& tool_call_fragments = {},
                     const Json& usage = nullptr, const std::string& finish_reason = "stop");
// Raw server-sent-event text, sent piece by piece as given.
ScriptedReply raw_stream(std::vector<std::string> pieces);
}  // namespace chat_completions

// Requests the fake serves at the same time (team steps run in parallel).
inline constexpr std::size_t FAKE_SERVER_THREADS = 32;

// The marker that makes a chat request fail with HTTP 500.
inline constexpr const char* FAIL_MARKER = "#fail";

class FakeModelServer {
 public:
  // Starts serving on 127.0.0.1 (a free port unless one is given).
  explicit FakeModelServer(int port = 0);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  std::string url() const { return loopback_.url(); }
  int port() const { return loopback_.port(); }

  void enqueue(const std::string& path, ScriptedReply reply);

  // Decides the reply from the request's decoded body when nothing is
  // queued for the path; nothing falls through to the default answer. For
  // replies that depend on what the client sent (an id it received earlier).
  using Responder = std::function<std::optional<ScriptedReply>(const Json& body)>;
  void respond_with(const std::string& path, Responder responder);
  void set_models(std::vector<std::string> names);
  // Each chat answer (queued or not) waits this long before it is sent; an
  // echoed answer then streams without pauses between its words, so that
  // every answer takes about this long.
  void set_answer_delay(std::chrono::milliseconds delay);

  std::vector<CapturedRequest> requests() const;
  std::vector<CapturedRequest> requests_to(const std::string& path) const;
  // Waits until at least `count` requests arrived; fails the test with a
  // message after the timeout instead of hanging.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  void install_routes();
  void capture(const httplib::Request& request);
  bool play_queued(const httplib::Request& request, httplib::Response& response);
  // Waits the answer delay; then answers HTTP 500 and returns true when the
  // request carries the fail marker.
  std::chrono::milliseconds answer_delay() const;
  bool delay_or_fail(const httplib::Request& request, httplib::Response& response, bool chat_completions);
  void answer_chat(const httplib::Request& request, httplib::Response& response);
  void answer_chat_completions(const httplib::Request& request, httplib::Response& response);
  Json model_list() const;

  LoopbackServer loopback_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, std::deque<ScriptedReply>> queued_;
  std::map<std::string, Responder> responders_;
  std::vector<CapturedRequest> requests_;
  std::vector<std::string> models_{"qwen3.5:9b", "llama3.2:3b"};
  std::chrono::milliseconds answer_delay_{0};
};

// Sends a scripted reply through a cpp-httplib response.
void play(const ScriptedReply& reply, httplib::Response& response);

}  // namespace zorvik::testing
