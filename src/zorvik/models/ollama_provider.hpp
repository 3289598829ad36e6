// The default provider: a local Ollama server over its HTTP API.
//
// Each call opens its own HTTP transfer; the object holds only its base URL
// and time-out, so it is safe to share between threads.
#pragma once

#include "zorvik/models/provider.hpp"

namespace zorvik {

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

  const std::string& base_url() const { return base_url_; }

  // The request body of a chat, keys in the server's documented order.
  static Json chat_body(const std::string& model, const std::vector<Message>& messages,
                        const std::vector<ToolSpec>& tools, bool stream);

 private:
  const std::string base_url_;
  const double timeout_;
};

// The usage of an Ollama response: absent when both counts are zero.
std::optional<ModelUsage> ollama_usage(const Json& response);

// The detail of a failed response: its "error" member when the body is a
// JSON object, else the body text; trimmed, cut to 500 characters, and a
// fixed text when empty.
std::string ollama_error_detail(std::string_view body);

}  // namespace zorvik
