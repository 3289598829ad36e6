// Runs the fake model server by hand:
//   build/tests/fakes/fake_model_server [--port 11434] [--delay MS]
// With --reply-file FILE every message that is not a file request is
// answered with the file's text (streamed word by word) instead of the echo.
// With --delay every chat answer waits MS milliseconds (to watch team steps
// run in parallel); with --word-delay MS a reply file streams one word every
// MS milliseconds, and a client that closes the stream before its end is
// reported on standard output as "stream closed by the client"; a request whose last user message holds "#fail" gets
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
// Model management: `zorvik models pull NAME` gets a pull stream of three
// layers; --pull-seconds S spreads it over S seconds (to watch the bar),
// --pull-lines N sets the progress lines per layer, and --pull-fault NAME
// [--pull-fault-at BYTES] makes the first pull misbehave (error-line,
// no-success, cut, non-json, huge-line, stall, lying-totals); the pull
// after it resumes from the bytes the first one got. A pulled model is
// listed, `zorvik models remove` deletes it and `zorvik models bench`
// measures it (a small model that counts and calls the probe's tool).
//
// With --long-task [--stream-seconds S] [--read-rounds N] it plays a long
// background task instead (long_task_model.hpp): reading rounds, then the
// preview and apply of appending a quoted line to the named file, and an
// answer streamed over S seconds, for `zorvik task start --wait
// 'append "a line" to /tmp/notes.txt'`.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "fakes/file_writer_model.hpp"
#include "fakes/long_task_model.hpp"

namespace {

using zorvik::Json;
using zorvik::testing::ScriptedReply;
namespace ollama = zorvik::testing::ollama;

// The whole text of a file ("" when it cannot be read).
std::string read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A reply cut after each space, as a model streams it.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> pieces;
  std::string word;
  for (char c : text) {
    word.push_back(c);
    if (c == ' ') pieces.push_back(std::move(word)), word.clear();
  }
  if (!word.empty()) pieces.push_back(word);
  return pieces;
}

volatile std::sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

}  // namespace

int main(int argc, char** argv) {
  int port = 11434;
  bool long_task = false;
  int delay_ms = 0;
  int word_delay_ms = 0;
  std::string reply;
  zorvik::testing::LongTaskScript script;
  zorvik::testing::PullScript pull;
  auto fault = zorvik::testing::PullFault::None;
  long long fault_at = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--long-task") long_task = true;
    if (i + 1 >= argc) continue;
    if (argument == "--port") port = std::atoi(argv[i + 1]);
    if (argument == "--delay") delay_ms = std::atoi(argv[i + 1]);
    if (argument == "--word-delay") word_delay_ms = std::atoi(argv[i + 1]);
    if (argument == "--reply-file") reply = read_text(argv[i + 1]);
    if (argument == "--stream-seconds") script.stream_seconds = std::atof(argv[i + 1]);
    if (argument == "--read-rounds") script.read_rounds = std::atoi(argv[i + 1]);
    if (argument == "--pull-seconds") pull.seconds = std::atof(argv[i + 1]);
    if (argument == "--pull-lines") pull.lines_per_layer = std::max(1LL, std::atoll(argv[i + 1]));
    if (argument == "--pull-fault") fault = zorvik::testing::pull_fault_named(argv[i + 1]);
    if (argument == "--pull-fault-at") fault_at = std::atoll(argv[i + 1]);
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    zorvik::testing::FakeModelServer server(port);
    if (long_task) {
      server.respond_with("/api/chat", [script](const Json& body) { return zorvik::testing::play_long_task(body, script); });
    } else {
      server.respond_with("/api/chat", [reply, word_delay_ms](const Json& body) -> std::optional<ScriptedReply> {
        if (auto written = zorvik::testing::play_file_writer(body)) return written;
        if (reply.empty()) return std::nullopt;
        ScriptedReply streamed = zorvik::testing::ollama::stream(words_of(reply));
        streamed.delay_between = std::chrono::milliseconds(std::max(word_delay_ms, 0));
        streamed.on_client_gone = [] { std::cout << "stream closed by the client" << std::endl; };
        return streamed;
      });
    }
    server.set_answer_delay(std::chrono::milliseconds(std::max(delay_ms, 0)));
    server.set_pull_script(pull);
    server.set_pull_fault(fault, fault_at);
    std::cout << "fake model server on " << server.url() << std::endl;
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
