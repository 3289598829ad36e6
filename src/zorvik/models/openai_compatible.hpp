// The providers that speak the chat-completions protocol: a custom cloud
// endpoint, DeepSeek, and the llama.cpp and vLLM servers, which are accepted
// only at loopback addresses so that local content never leaves the machine
// through them. All four share one request path, one stream parser and one
// usage rule.
//
// API keys are read from the environment at every use and are never stored,
// logged or put into a message. Each call opens its own HTTP transfer; the
// objects hold only their settings, so one provider serves any number of
// concurrent calls from any thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/core/config.hpp"
#include "zorvik/models/provider.hpp"

namespace zorvik {

// The usage member of a chat-completions response or stream event: nothing
// when it is not an object; otherwise its integer counts (missing or null
// counting 0), "total_tokens" falling back to the sum when missing, null or 0,
// and "context_window" when present. An object of zeros gives zeros.
std::optional<ModelUsage> chat_completion_usage(const Json& usage);

// Reads a chat-completions event stream as it arrives and hands one chunk to
// `on_chunk` per "data:" value. Bytes may be fed in pieces of any size (a line
// or a UTF-8 sequence split across pieces is joined); only the new bytes are
// scanned for line ends. Lines that are not data lines, empty values and
// "[DONE]" are skipped. Text deltas are joined across events where a server
// splits a surrogate pair between two of them.
//
// Throws ProviderError "أعاد المحرك جزء بث غير صالح" for a value that is not
// JSON of the expected shape, and `error_text` (followed by the server's
// message, with `secret` blanked out of it) for an event that carries an
// "error" instead of choices. Exceptions of `on_chunk` pass through. One
// parser reads one stream on one thread.
class ChatStreamParser {
 public:
  ChatStreamParser(std::string error_text, ChunkHandler on_chunk, std::string secret = {});
  ~ChatStreamParser();
  ChatStreamParser(const ChatStreamParser&) = delete;
  ChatStreamParser& operator=(const ChatStreamParser&) = delete;

  void feed(std::string_view data);
  // Reads a last line that had no line feed; call when the body ended.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The custom cloud provider: any endpoint the user configures, with the key
// from ZORVIK_CLOUD_API_KEY.
class OpenAICompatibleProvider : public ModelProvider {
 public:
  // `base_url` as configured (trailing slashes are removed); `timeout_seconds`
  // bounds each network operation.
  explicit OpenAICompatibleProvider(std::string_view base_url, double timeout_seconds = 180);

  const ProviderCapabilities& capabilities() const override { return CLOUD_CAPABILITIES; }
  // True when the base URL and the key are both set; sends nothing.
  bool healthy(std::stop_token stop = {}) const override;
  // Always empty: a custom endpoint is not asked for its models.
  std::vector<std::string> models(std::stop_token stop = {}) const override;
  ModelReply chat(const std::string& model, const std::vector<Message>& messages,
                  const std::vector<ToolSpec>& tools, std::stop_token stop = {}) const override;
  void stream_chat(const std::string& model, const std::vector<Message>& messages,
                   const std::vector<ToolSpec>& tools, const ChunkHandler& on_chunk,
                   std::stop_token stop = {}) const override;

  const std::string& base_url() const { return base_url_; }

  // The request body of a chat, keys in the protocol's order.
  static Json chat_body(const std::string& model, const std::vector<Message>& messages,
                        const std::vector<ToolSpec>& tools, bool stream);

 protected:
  OpenAICompatibleProvider(std::string_view base_url, double timeout_seconds, const char* key_variable);

  // The key as the environment holds it now, blanks trimmed (empty when
  // unset or blank).
  std::string api_key() const;
  double timeout() const { return timeout_; }

 private:
  const std::string base_url_;
  const double timeout_;
  const char* const key_variable_;
};

// DeepSeek: a fixed public endpoint, a fixed list of models, the key from
// ZORVIK_DEEPSEEK_API_KEY.
class DeepSeekProvider final : public OpenAICompatibleProvider {
 public:
  static constexpr std::string_view BASE_URL = DEEPSEEK_BASE_URL;
  static constexpr std::array<std::string_view, 2> SUPPORTED_MODELS{"deepseek-v4-flash", "deepseek-v4-pro"};

  explicit DeepSeekProvider(double timeout_seconds = 180);
  // The same provider at another address; tests point it at a loopback fake.
  DeepSeekProvider(double timeout_seconds, std::string_view base_url);

  const ProviderCapabilities& capabilities() const override { return DEEPSEEK_CAPABILITIES; }
  // The account's model ids, in the server's order.
  std::vector<std::string> models(std::stop_token stop = {}) const override;
  // Both fail before any request for a model outside SUPPORTED_MODELS.
  ModelReply chat(const std::string& model, const std::vector<Message>& messages,
                  const std::vector<ToolSpec>& tools, std::stop_token stop = {}) const override;
  void stream_chat(const std::string& model, const std::vector<Message>& messages,
                   const std::vector<ToolSpec>& tools, const ChunkHandler& on_chunk,
                   std::stop_token stop = {}) const override;

  static bool is_supported_model(std::string_view model);
};

// A llama.cpp server on this machine. An address outside loopback is never
// contacted: health is false and every other call fails with a refusal.
class LlamaCppProvider : public ModelProvider {
 public:
  explicit LlamaCppProvider(std::string_view base_url, double timeout_seconds = 180);

  const ProviderCapabilities& capabilities() const override { return LLAMA_CPP_CAPABILITIES; }
  // The health path, else the model list, answering with a 2xx status.
  bool healthy(std::stop_token stop = {}) const override;
  std::vector<std::string> models(std::stop_token stop = {}) const override;
  ModelReply chat(const std::string& model, const std::vector<Message>& messages,
                  const std::vector<ToolSpec>& tools, std::stop_token stop = {}) const override;
  void stream_chat(const std::string& model, const std::vector<Message>& messages,
                   const std::vector<ToolSpec>& tools, const ChunkHandler& on_chunk,
                   std::stop_token stop = {}) const override;

  const std::string& base_url() const { return base_url_; }
  bool is_loopback() const { return loopback_; }
  // The base URL ending in "/v1".
  std::string api_root() const;
  // The base URL without a trailing "/v1", followed by "/health".
  std::string health_url() const;

  static Json chat_body(const std::string& model, const std::vector<Message>& messages,
                        const std::vector<ToolSpec>& tools, bool stream);

 private:
  const std::string base_url_;
  const double timeout_;
  const bool loopback_;
};

// A vLLM server on this machine: the llama.cpp provider's rules and messages
// under its own capabilities and provider id.
class VllmProvider final : public LlamaCppProvider {
 public:
  using LlamaCppProvider::LlamaCppProvider;
  const ProviderCapabilities& capabilities() const override { return VLLM_CAPABILITIES; }
};

}  // namespace zorvik
