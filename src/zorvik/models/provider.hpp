// The contract every model provider keeps, its error type, and the loopback
// rule that keeps local servers local.
//
// models/ may include platform/ and core/ records. Providers hold no mutable
// state beyond caches guarded by their own mutex: one object serves any
// number of concurrent calls from any thread.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/core/schemas.hpp"
#include "zorvik/platform/error.hpp"

namespace zorvik {

// Every failure of a chat, a stream or a model listing, with the user-facing
// Arabic message.
class ProviderError : public Error {
 public:
  explicit ProviderError(const std::string& message, ErrorKind kind = ErrorKind::Unavailable)
      : Error(message, kind) {}
  std::string_view type_name() const override { return "ProviderError"; }
};

// The server refused a request because the model lacks a capability the
// request used (thinking, tools). Asking the same model again the same way
// fails the same way, so the caller moves to its next target.
class MissingCapabilityError final : public ProviderError {
 public:
  explicit MissingCapabilityError(const std::string& message) : ProviderError(message, ErrorKind::InvalidArgument) {}
};

struct ProviderCapabilities {
  std::string_view provider_id;
  std::string_view label_ar;
  bool local;
  bool chat = true;
  bool streaming = false;
  bool tools = false;
  bool thinking = false;
  bool structured_output = false;
  bool fim = false;
  bool embeddings = false;
  bool vision = false;
  bool model_listing = false;
  bool model_management = false;

  // All thirteen fields under their names, in order.
  Json to_dict() const;
};

inline constexpr ProviderCapabilities OLLAMA_CAPABILITIES{
    .provider_id = "ollama", .label_ar = "Ollama", .local = true, .streaming = true, .tools = true,
    .thinking = true, .structured_output = true, .embeddings = true, .vision = true, .model_listing = true,
    .model_management = true};
inline constexpr ProviderCapabilities CLOUD_CAPABILITIES{
    .provider_id = "cloud", .label_ar = "مزود سحابي متوافق مع OpenAI", .local = false, .streaming = true,
    .tools = true, .structured_output = true};
inline constexpr ProviderCapabilities DEEPSEEK_CAPABILITIES{
    .provider_id = "deepseek", .label_ar = "DeepSeek", .local = false, .streaming = true, .tools = true,
    .thinking = true, .structured_output = true, .fim = true, .model_listing = true};
inline constexpr ProviderCapabilities LLAMA_CPP_CAPABILITIES{
    .provider_id = "llama_cpp", .label_ar = "llama.cpp Server", .local = true, .streaming = true, .tools = true,
    .structured_output = true, .embeddings = true, .model_listing = true};
inline constexpr ProviderCapabilities VLLM_CAPABILITIES{
    .provider_id = "vllm", .label_ar = "vLLM Server", .local = true, .streaming = true, .tools = true,
    .structured_output = true, .embeddings = true, .model_listing = true};

// A model's reply is read into memory up to these sizes: a complete reply's
// body, and one line (one event) of a streamed reply. Past them the reply
// fails with REPLY_TOO_LARGE_MESSAGE.
inline constexpr std::size_t MAX_REPLY_BODY_BYTES = 64u << 20;
inline constexpr std::size_t MAX_STREAM_LINE_BYTES = 16u << 20;
inline constexpr const char* REPLY_TOO_LARGE_MESSAGE = "رد النموذج أكبر من الحد المسموح به";

// Receives the pieces of a streamed reply in order. An exception thrown here
// ends the stream and propagates out of stream_chat.
using ChunkHandler = std::function<void(const ModelStreamChunk&)>;

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;

  virtual const ProviderCapabilities& capabilities() const = 0;

  // True when the server answers its health probe; never throws.
  virtual bool healthy(std::stop_token stop = {}) const = 0;

  // The model names the server offers, in the server's order.
  virtual std::vector<std::string> models(std::stop_token stop = {}) const = 0;

  // One complete reply: an assistant message with the text (empty when the
  // server sent none) and the server's tool calls (absent when none).
  // Throws ProviderError; CancelledError when the stop token fired.
  virtual ModelReply chat(const std::string& model, const std::vector<Message>& messages,
                          const std::vector<ToolSpec>& tools, std::stop_token stop = {}) const = 0;

  // A streamed reply delivered piece by piece to `on_chunk`; the closing
  // piece carries finish_reason, usage and raw. Throws as chat().
  virtual void stream_chat(const std::string& model, const std::vector<Message>& messages,
                           const std::vector<ToolSpec>& tools, const ChunkHandler& on_chunk,
                           std::stop_token stop = {}) const = 0;
  // How requests to `model` differ from the usual one (a capability the
  // model lacks left out, a context that had to be cut), as clauses for the
  // route's reason; empty when they do not. May ask the server once per
  // model; never throws.
  virtual std::string request_note(const std::string& model, const std::vector<Message>& messages,
                                   const std::vector<ToolSpec>& tools, std::stop_token stop = {}) const {
    return {};
  }
};

// True exactly for an http or https URL whose host is localhost, ::1 or
// 127.0.0.1, with no user name, password, query or fragment.
bool is_loopback_url(std::string_view value);

// The base URL with trailing slashes removed.
std::string trim_trailing_slashes(std::string_view url);

}  // namespace zorvik
