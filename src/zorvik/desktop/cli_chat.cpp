// `zorvik chat`: one message to a model server, the answer printed as it
// streams.
#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

#include "zorvik/core/config.hpp"
#include "zorvik/desktop/cli.hpp"
#include "zorvik/models/ollama_provider.hpp"

namespace zorvik::cli {
namespace {

struct ChatOptions {
  std::string model;
  std::string prompt;
};

int run_chat(const ChatOptions& options) {
  try {
    const Settings settings = load_settings();
    const OllamaProvider provider(settings.models.ollama_url, settings.models.timeout_seconds);
    const std::string model = options.model.empty() ? settings.models.local_model : options.model;
    bool printed = false;
    provider.stream_chat(model, {Message::user(options.prompt)}, {}, [&](const ModelStreamChunk& chunk) {
      if (chunk.delta.empty()) return;
      std::cout << chunk.delta << std::flush;
      printed = true;
    });
    if (printed) std::cout << "\n";
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}

}  // namespace

void add_chat_commands(CLI::App& app) {
  auto options = std::make_shared<ChatOptions>();
  auto* command = app.add_subcommand("chat", "Send one message to the local model and print the answer");
  command->add_option("--model", options->model, "Model name (default: models.local_model)");
  command->add_option("prompt", options->prompt, "The message")->required();
  command->callback([options] { exit_code() = run_chat(*options); });
}

}  // namespace zorvik::cli
