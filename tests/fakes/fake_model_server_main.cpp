// Runs the fake model server by hand:
//   build/tests/fakes/fake_model_server [--port 11434] [--delay MS]
// With --delay every chat answer waits MS milliseconds (to watch team steps
// run in parallel); a request whose last user message holds "#fail" gets
// HTTP 500.
// then point models.ollama_url at it (ZORVIK_HOME with a settings file) or
// use the default port and try `zorvik chat hello`. The same server answers
// chat completions: with `--port 8080` it stands in for a llama.cpp server at
// the default address (`zorvik chat --provider llama_cpp --model any hello`).
//
// It plays a small file-writing model too: when the file tools are offered
// and the request names a path (a word with a "/" or a "."), it previews
// creating that file, applies the change id it gets back, and reports the
// result, so that `zorvik ask "أنشئ ملف /tmp/notes.txt"` walks through the
// preview, the approval on the terminal and the write.
//
// With --long-task [--stream-seconds S] [--read-rounds N] it plays a long
// background task instead (long_task_model.hpp): reading rounds, then the
// preview and apply of appending a quoted line to the named file, and an
// answer streamed over S seconds, for `zorvik task start --wait
// 'append "a line" to /tmp/notes.txt'`.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "fakes/long_task_model.hpp"

namespace {

using zorvik::Json;
using zorvik::testing::ScriptedReply;
namespace ollama = zorvik::testing::ollama;

volatile std::sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

bool offers(const Json& body, const std::string& tool) {
  if (!body.contains("tools")) return false;
  for (const auto& spec : body["tools"]) {
    if (spec["function"]["name"] == tool) return true;
  }
  return false;
}

std::string path_in(const std::string& prompt) {
  std::istringstream words(prompt);
  for (std::string word; words >> word;) {
    if (word.find('/') != std::string::npos || word.find('.') != std::string::npos) return word;
  }
  return "";
}

std::optional<ScriptedReply> file_writer(const Json& body) {
  if (!body.is_object() || !body.contains("messages") || body["messages"].empty()) return std::nullopt;
  const Json& last = body["messages"].back();
  if (last["role"] == "user") {
    const std::string path = path_in(last.value("content", ""));
    if (path.empty() || !offers(body, "preview_file_change")) return std::nullopt;
    return ollama::stream({}, {ollama::tool_call("preview_file_change", {{"path", path},
                                                                         {"operation", "create"},
                                                                         {"content", "مرحباً من زورفيك\n"}})});
  }
  if (last["role"] != "tool") return std::nullopt;
  const auto envelope = zorvik::json::try_parse(last.value("content", ""));
  if (!envelope || !envelope->is_object()) return std::nullopt;
  if (last["tool_name"] == "preview_file_change" && envelope->value("ok", false)) {
    const auto preview = zorvik::json::try_parse(envelope->value("content", ""));
    if (!preview || !preview->contains("change_id")) return std::nullopt;
    return ollama::stream({}, {ollama::tool_call("apply_file_change", {{"change_id", (*preview)["change_id"]}})});
  }
  return ollama::stream({envelope->value("ok", false) ? "" : "لم يُكتب الملف: " + envelope->value("content", "")});
}

}  // namespace

int main(int argc, char** argv) {
  int port = 11434;
  bool long_task = false;
  int delay_ms = 0;
  zorvik::testing::LongTaskScript script;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--long-task") long_task = true;
    if (i + 1 >= argc) continue;
    if (argument == "--port") port = std::atoi(argv[i + 1]);
    if (argument == "--delay") delay_ms = std::atoi(argv[i + 1]);
    if (argument == "--stream-seconds") script.stream_seconds = std::atof(argv[i + 1]);
    if (argument == "--read-rounds") script.read_rounds = std::atoi(argv[i + 1]);
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    zorvik::testing::FakeModelServer server(port);
    if (long_task) {
      server.respond_with("/api/chat", [script](const Json& body) { return zorvik::testing::play_long_task(body, script); });
    } else {
      server.respond_with("/api/chat", file_writer);
    }
    server.set_answer_delay(std::chrono::milliseconds(std::max(delay_ms, 0)));
    std::cout << "fake model server on " << server.url() << std::endl;
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
