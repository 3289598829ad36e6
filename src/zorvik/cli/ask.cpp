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
#include <stop_token>

#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/runtime.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/agent/turn_help.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/desktop/desktop_api.hpp"
#include "zorvik/persistence/localization.hpp"
#include "zorvik/platform/console.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/console.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik::cli {
namespace {

constexpr std::string_view UNKNOWN_CONVERSATION_MESSAGE = "المحادثة غير موجودة: ";
constexpr int APPROVAL_UNANSWERED_EXIT = 3;

// What to do about a failed turn, in the settings' language (the page shows
// the same text); the bare message when no runtime was built.
std::string failure_text(ZorvikRuntime* runtime, const std::exception& error) {
  if (runtime == nullptr) return error.what();
  try {
    const Json failure = turn_failure(runtime->agent(), error);
    return translate(failure["key"].get<std::string>(), normalize_locale(runtime->settings().identity.language),
                     failure["params"]);
  } catch (const std::exception&) {
    return error.what();
  }
}

struct AskOptions {
  std::string mode;
  std::string conversation;
  bool research = false;
  std::string prompt;
};

// The exit status of a turn stopped by an interrupt, as a shell reports one.
constexpr int INTERRUPTED_STATUS = 130;

// The turn's steps as short lines on standard error, the answer's text on
// standard output.
void show_event(const AgentEvent& event, std::string& streamed, const Translator& translate) {
  if (event.task_id) return;
  if (event.type == EventType::AnswerDelta) {
    const std::string delta = json::string_or(event.payload, "delta");
    streamed += delta;
    std::cout << delta << std::flush;
    return;
  }
  const auto page = page_event(event, translate);
  if (!page) return;
  if (const auto line = step_line(*page)) std::cerr << *line << "\n" << std::flush;
}

int run_ask(const AskOptions& options) {
  std::shared_ptr<ZorvikRuntime> runtime;
  try {
    std::string streamed;
    std::stop_source stop;
    StopOnInterrupt interrupt;  // until the turn runs, a request ends the children and exits
    std::atomic<bool> unasked_refusal = false;
    const Translator translate = [&runtime](const std::string& key, const Json& params) {
      return zorvik::translate(key, runtime ? normalize_locale(runtime->settings().identity.language) : "ar", params);
    };
    RuntimeOptions runtime_options;
    runtime_options.approval = [&runtime, &stop, &unasked_refusal](const std::string& tool, const Json& arguments) {
      const std::string preview = runtime ? preview_text(runtime->tools().approval_preview(tool, arguments)) : "";
      if (ask_with_preview(tool, arguments, preview, stop.get_token())) return true;
      if (!console::input_is_terminal()) unasked_refusal = true;
      return false;
    };
    runtime_options.event_handler = [&streamed, &translate](const AgentEvent& event) {
      show_event(event, streamed, translate);
    };
    runtime = create_runtime(std::move(runtime_options));
    // Ctrl-C or SIGTERM stops the turn: the model's connection closes, tools
    // end, what streamed is kept as a stopped answer; a second request exits
    // at once.
    interrupt.on_request([&stop] { stop.request_stop(); }, StopOnInterrupt::AfterStop::Return);
    const auto stopped_status = [&interrupt] { return interrupt.served_status().value_or(INTERRUPTED_STATUS); };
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
    request.keep_stopped_answer = true;
    const TurnAnswer answer = runtime->agent().ask(request, stop.get_token());
    // What streamed is the answer unless the turn replaced it (a fixed or
    // completion answer): then the answer is printed whole.
    if (streamed.empty() || text::trim(streamed) != answer.answer) {
      if (!streamed.empty()) std::cout << "\n";
      std::cout << answer.answer;
    }
    std::cout << "\n\nconversation: " << answer.conversation_id << "\n";
    if (answer.stopped) {
      std::cerr << "[stopped]\n";
      return stopped_status();
    }
    return unasked_refusal ? APPROVAL_UNANSWERED_EXIT : 0;
  } catch (const CancelledError&) {
    std::cerr << "\n[stopped]\n";
    return INTERRUPTED_STATUS;
  } catch (const std::exception& error) {
    std::cerr << "\n" << failure_text(runtime.get(), error) << "\n";
    return 1;
  }
}

}  // namespace

// Approvals come one at a time before a batch runs, so the lock only guards
// against a second turn.
bool ask_with_preview(const std::string& tool, const Json& arguments, const std::string& preview,
                     std::stop_token stop) {
  static std::mutex terminal;
  std::lock_guard lock(terminal);
  if (!console::input_is_terminal()) {
    std::cerr << "\n[" << tool << " needs approval; refused: standard input is not a terminal]\n";
    return false;
  }
  std::cerr << "\n" << tool << " asks to run:\n";
  if (preview.empty()) {
    std::cerr << "  " << json::dump(ToolRegistry::activity_arguments(arguments)) << "\n";
  } else {
    std::cerr << preview;
  }
  std::cerr << "Allow? [y/N] " << std::flush;
  const auto answer = console::read_line(stop);
  if (!answer) return false;
  const std::string folded = text::to_lower(text::trim(*answer));
  return folded == "y" || folded == "yes" || folded == "نعم";
}

bool ask_on_terminal(const std::string& tool, const Json& arguments) {
  return ask_with_preview(tool, arguments, "");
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
