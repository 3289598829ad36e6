// A model server on loopback that speaks the protocols the providers use,
// with scripted replies and captured requests.
//
// Ollama: GET /api/version, GET /api/tags, POST /api/chat (complete or
// newline-delimited JSON stream), POST /api/show (404 unless scripted),
// and model management as a real server speaks it: POST /api/pull streams
// "pulling manifest", per-layer lines {status, digest, total, completed},
// then "verifying sha256 digest", "writing manifest", "removing any unused
// layers" and "success", after which the model is listed; a cut pull
// remembers its bytes and the next one starts there. DELETE /api/delete
// (404 for an unknown model), GET /api/ps (the models a generation loaded,
// with "size_vram"), POST /api/generate (streamed with a closing "done"
// line, or one answer; a JSON "format" gets the JSON it asks for).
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

#include <atomic>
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

// What the next pull does wrong (only the next one; the pull after it runs
// clean and resumes).
enum class PullFault {
  None,
  ErrorLine,     // an {"error": "...no space left on device"} line at the byte
  NoSuccess,     // all layers, then the stream ends without "success"
  Cut,           // the connection closes at the byte
  NonJsonLines,  // lines that are not JSON between the progress lines
  HugeLine,      // at the byte, 3 MiB without a line feed
  Stall,         // at the byte, nothing more until the server stops
  LyingTotals,   // completed above total, negative, strings, floats, 1e30, changing totals
};

// Parses "error-line", "no-success", "cut", "non-json", "huge-line",
// "stall", "lying-totals" (None for anything else).
PullFault pull_fault_named(const std::string& name);

// The shape of every pull the server plays.
struct PullScript {
  std::vector<long long> layer_bytes{4'000'000, 100'000, 500};  // weights first, as in real models
  // Progress lines per layer after its first line.
  long long lines_per_layer = 10;
  // The whole stream spread over this long (0: as fast as possible).
  double seconds = 0;
};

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

  void set_pull_script(PullScript script);
  // The next pull misbehaves at this overall byte offset.
  void set_pull_fault(PullFault fault, long long at_byte = 0);
  // Names that /api/pull answers with 404, as for a model no registry has.
  void set_unknown_models(std::vector<std::string> names);
  // Bytes a cut pull of the model left behind (where the next one starts).
  long long pulled_bytes(const std::string& model) const;
  std::vector<std::string> models() const;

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
  void answer_pull(const httplib::Request& request, httplib::Response& response);
  void answer_delete(const httplib::Request& request, httplib::Response& response);
  void answer_generate(const httplib::Request& request, httplib::Response& response);
  Json running_models() const;
  bool knows_model(const std::string& name) const;
  // Plays one pull stream into the sink; returns false to cut the connection.
  bool stream_pull(const std::string& model, PullFault fault, long long fault_at, httplib::DataSink& sink);
  void finish_pull(const std::string& model);

  LoopbackServer loopback_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, std::deque<ScriptedReply>> queued_;
  std::map<std::string, Responder> responders_;
  std::vector<CapturedRequest> requests_;
  std::vector<std::string> models_{"qwen3.5:9b", "llama3.2:3b"};
  std::chrono::milliseconds answer_delay_{0};
  PullScript pull_script_;
  PullFault pull_fault_ = PullFault::None;
  long long pull_fault_at_ = 0;
  std::vector<std::string> unknown_models_{"no-such-model"};
  std::map<std::string, long long> pulled_bytes_;
  std::vector<std::string> loaded_;
  std::atomic<bool> stopping_{false};
};

// Sends a scripted reply through a cpp-httplib response.
void play(const ScriptedReply& reply, httplib::Response& response);

}  // namespace zorvik::testing
