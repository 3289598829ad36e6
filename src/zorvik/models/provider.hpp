// The contract every model provider keeps, its error type, and the loopback
// rule that keeps local servers local.
//
// models/ may include platform/ and core/ records. Providers hold no mutable
// state: one object serves any number of concurrent calls from any thread.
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
};

// True exactly for an http or https URL whose host is localhost, ::1 or
// 127.0.0.1, with no user name, password, query or fragment.
bool is_loopback_url(std::string_view value);

// The base URL with trailing slashes removed.
std::string trim_trailing_slashes(std::string_view url);

}  // namespace zorvik
