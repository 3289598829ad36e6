// `zorvik chat`: one message to a model server, the answer printed as it
// streams.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

#include "zorvik/core/config.hpp"
#include "zorvik/agent/model_call.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/models/provider_factory.hpp"

namespace zorvik::cli {
namespace {

struct ChatOptions {
  std::string provider = "ollama";
  std::string model;
  std::string prompt;
};

int run_chat(const ChatOptions& options) {
  try {
    const Settings settings = load_settings();
    const auto provider = make_provider(settings, options.provider);
    const std::string model = options.model.empty() ? configured_model(settings, options.provider) : options.model;
    if (model.empty()) {
      std::cerr << "No model is configured for " << options.provider << ": give one with --model\n";
      return 1;
    }
    EventBus bus;
    std::string printed;
    bus.subscribe([&printed](const AgentEvent& event) {
      if (event.type != EventType::AnswerDelta) return;
      const std::string delta = json::string_or(event.payload, "delta");
      std::cout << delta << std::flush;
      printed += delta;
    });
    const ModelReply reply = call_provider(*provider, model, {Message::user(options.prompt)}, {}, std::nullopt, bus);
    // A stream that failed before any text was replaced by a complete
    // request, whose answer has not been shown yet.
    if (printed.empty()) std::cout << reply.message.content;
    if (!printed.empty() || !reply.message.content.empty()) std::cout << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}

}  // namespace

void add_chat_commands(CLI::App& app) {
  auto options = std::make_shared<ChatOptions>();
  auto* command = app.add_subcommand("chat", "Send one message to a model server and print the answer");
  command->add_option("--provider", options->provider, "Model server (default: ollama)")
      ->check(CLI::IsMember({"ollama", "llama_cpp", "vllm", "cloud"}));
  command->add_option("--model", options->model, "Model name (default: the provider's configured model)");
  command->add_option("prompt", options->prompt, "The message")->required();
  command->callback([options] { exit_code() = run_chat(*options); });
}

}  // namespace zorvik::cli
