// `zorvik ask`: one full agent turn in the terminal. The answer streams as it
// arrives; a tool call that needs approval is asked about on the terminal
// (and refused when standard input is not one); the conversation id comes
// last so that the next ask can continue the conversation. Ctrl-C or SIGTERM
// stops the turn and its children and exits with 130 or 143.
//
// Exit status: 0 after an answer; 1 after a failure; 3 after an answer
// given with a needed approval refused because nobody could be asked (so
// that a script sees the work was not done).
#include <CLI/CLI.hpp>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>

#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/runtime.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/console.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik::cli {
namespace {

constexpr std::string_view UNKNOWN_CONVERSATION_MESSAGE = "المحادثة غير موجودة: ";
constexpr int APPROVAL_UNANSWERED_EXIT = 3;

struct AskOptions {
  std::string mode;
  std::string conversation;
  bool research = false;
  std::string prompt;
};

int run_ask(const AskOptions& options) {
  try {
    std::string streamed;
    StopOnInterrupt interrupt;
    std::atomic<bool> unasked_refusal = false;
    RuntimeOptions runtime_options;
    runtime_options.approval = [&unasked_refusal](const std::string& tool, const Json& arguments) {
      if (ask_on_terminal(tool, arguments)) return true;
      if (!console::input_is_terminal()) unasked_refusal = true;
      return false;
    };
    runtime_options.event_handler = [&streamed](const AgentEvent& event) {
      if (event.type != EventType::AnswerDelta || event.task_id) return;
      const std::string delta = json::string_or(event.payload, "delta");
      streamed += delta;
      std::cout << delta << std::flush;
    };
    const auto runtime = create_runtime(std::move(runtime_options));
    interrupt.on_request([runtime] { runtime->shutdown(); });
    // Messages stored under an unknown id would belong to no listed
    // conversation.
    if (!options.conversation.empty() && !runtime->memory().has_conversation(options.conversation)) {
      throw Error(std::string(UNKNOWN_CONVERSATION_MESSAGE) + options.conversation, ErrorKind::NotFound);
    }

    TurnRequest request;
    request.prompt = options.prompt;
    if (!options.conversation.empty()) request.conversation_id = options.conversation;
    if (!options.mode.empty()) request.mode = options.mode;
    request.research_mode = options.research;
    const TurnAnswer answer = runtime->agent().ask(request);
    // What streamed is the answer unless the turn replaced it (a fixed or
    // completion answer): then the answer is printed whole.
    if (streamed.empty() || text::trim(streamed) != answer.answer) {
      if (!streamed.empty()) std::cout << "\n";
      std::cout << answer.answer;
    }
    std::cout << "\n\nconversation: " << answer.conversation_id << "\n";
    return unasked_refusal ? APPROVAL_UNANSWERED_EXIT : 0;
  } catch (const std::exception& error) {
    std::cerr << "\n" << error.what() << "\n";
    return 1;
  }
}

}  // namespace

// Approvals come one at a time before a batch runs, so the lock only guards
// against a second turn.
bool ask_on_terminal(const std::string& tool, const Json& arguments) {
  static std::mutex terminal;
  std::lock_guard lock(terminal);
  if (!console::input_is_terminal()) {
    std::cerr << "\n[" << tool << " needs approval; refused: standard input is not a terminal]\n";
    return false;
  }
  std::cerr << "\nAllow " << tool << " " << json::dump(ToolRegistry::activity_arguments(arguments)) << "? [y/N] "
            << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  answer = text::to_lower(text::trim(answer));
  return answer == "y" || answer == "yes" || answer == "نعم";
}

void add_ask_commands(CLI::App& app) {
  auto options = std::make_shared<AskOptions>();
  auto* command = app.add_subcommand("ask", "Run one full agent turn: tools, approvals and a streamed answer");
  command->add_option("--mode", options->mode, "auto, local, deep-local or cloud (default: models.mode)")
      ->check(CLI::IsMember({"auto", "local", "deep-local", "cloud"}));
  command->add_option("--conversation", options->conversation, "Continue this conversation");
  command->add_flag("--research", options->research, "Research mode: prefer current, cited sources");
  command->add_option("prompt", options->prompt, "The request")->required();
  command->callback([options] { exit_code() = run_ask(*options); });
}

}  // namespace zorvik::cli
