// The default provider: a local Ollama server over its HTTP API.
//
// Each call opens its own HTTP transfer. Besides its base URL and time-out
// the object keeps what it learnt about each model (thinking, tools, context
// length: from the packaged catalog, else from the server's /api/show, read
// once per model) behind one mutex, so it is safe to share between threads.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "zorvik/models/provider.hpp"

namespace zorvik {

namespace http {
struct Response;
}

// What is known about one model; an absent member is not known.
struct OllamaModelFacts {
  std::optional<bool> thinking;
  std::optional<bool> tools;
  std::optional<long long> context_length;
};

// A request that stays within Ollama's default context needs no
// "num_ctx"; past it the context is sized to fit the request plus room for
// the answer.
inline constexpr long long OLLAMA_DEFAULT_CONTEXT_TOKENS = 4096;
inline constexpr long long OLLAMA_ANSWER_ROOM_TOKENS = 2048;
// The ceiling for a model whose context length is not known.
inline constexpr long long OLLAMA_UNKNOWN_MODEL_CONTEXT_TOKENS = 131072;

class OllamaProvider final : public ModelProvider {
 public:
  // `base_url` as configured (trailing slashes are removed); `timeout_seconds`
  // bounds each network operation of a chat, not the whole request.
  OllamaProvider(std::string_view base_url, double timeout_seconds = 180);

  const ProviderCapabilities& capabilities() const override { return OLLAMA_CAPABILITIES; }
  bool healthy(std::stop_token stop = {}) const override;
  // Fails with the HTTP client's transport or status error, not ProviderError.
  std::vector<std::string> models(std::stop_token stop = {}) const override;
  ModelReply chat(const std::string& model, const std::vector<Message>& messages,
                  const std::vector<ToolSpec>& tools, std::stop_token stop = {}) const override;
  void stream_chat(const std::string& model, const std::vector<Message>& messages,
                   const std::vector<ToolSpec>& tools, const ChunkHandler& on_chunk,
                   std::stop_token stop = {}) const override;

  // Names what requests to `model` leave out or cut ("؛ ..." clauses for
  // the route's reason), empty when the request goes out as usual.
  std::string request_note(const std::string& model, const std::vector<Message>& messages,
                           const std::vector<ToolSpec>& tools, std::stop_token stop = {}) const override;

  const std::string& base_url() const { return base_url_; }

  // The facts of a model: the catalog's, else the server's /api/show
  // (asked once per model while it answers), else nothing known. Never
  // throws.
  OllamaModelFacts model_facts(const std::string& model, std::stop_token stop = {}) const;

  // The request body of a chat, keys in the server's documented order:
  // "think" left out for a model known to lack thinking, "tools" for one
  // known to lack tools, and "options.num_ctx" added for a long request.
  static Json chat_body(const std::string& model, const std::vector<Message>& messages,
                        const std::vector<ToolSpec>& tools, bool stream, const OllamaModelFacts& facts = {});

  // The "num_ctx" a request needs: absent while the estimate (about three
  // characters a token, plus room for the answer) fits the default context,
  // else the next power of two that fits, at most the model's context.
  static std::optional<long long> context_size(const std::vector<Message>& messages,
                                               const std::vector<ToolSpec>& tools, const OllamaModelFacts& facts);

 private:
  Json body_for(const std::string& model, const std::vector<Message>& messages, const std::vector<ToolSpec>& tools,
                bool stream, std::stop_token stop) const;
  // Remembers a capability the server said the model lacks.
  void learn_missing_capability(const std::string& model, std::string_view detail) const;
  // Throws the failure of a refused request: MissingCapabilityError for a
  // 400 naming a capability (which is remembered), else ProviderError.
  [[noreturn]] void throw_refusal(const std::string& model, const http::Response& response,
                                  std::string_view prefix) const;
  std::optional<OllamaModelFacts> server_facts(const std::string& model, std::stop_token stop) const;

  const std::string base_url_;
  const double timeout_;
  mutable std::mutex facts_mutex_;
  mutable std::optional<std::map<std::string, OllamaModelFacts>> catalog_facts_;  // loaded on first use
  mutable std::map<std::string, OllamaModelFacts> learned_facts_;
};

// The facts of a model as the catalog lists them: thinking and tools are
// known either way, the context length when it is positive.
OllamaModelFacts facts_from_capabilities(const std::vector<std::string>& capabilities, long long context_length);

// The facts in an /api/show answer: its "capabilities" list (absent in
// older servers: nothing known) and the "<architecture>.context_length" of
// its "model_info".
OllamaModelFacts facts_from_show(const Json& answer);

// The usage of an Ollama response: absent when both counts are zero.
std::optional<ModelUsage> ollama_usage(const Json& response);

// The detail of a failed response: its "error" member when the body is a
// JSON object, else the body text; trimmed, cut to 500 characters, and a
// fixed text when empty.
std::string ollama_error_detail(std::string_view body);

}  // namespace zorvik
