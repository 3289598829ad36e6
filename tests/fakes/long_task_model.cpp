#include "fakes/long_task_model.hpp"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace zorvik::testing {
namespace {

constexpr int STREAM_PIECES = 10;

bool offers(const Json& body, const std::string& tool) {
  if (!body.contains("tools") || !body["tools"].is_array()) return false;
  return std::any_of(body["tools"].begin(), body["tools"].end(),
                     [&](const Json& spec) { return spec["function"]["name"] == tool; });
}

std::string path_in(const std::string& prompt) {
  std::istringstream words(prompt);
  for (std::string word; words >> word;) {
    if (word.find('/') == std::string::npos) continue;
    while (!word.empty() && (word.back() == '.' || word.back() == ',' || word.back() == '"')) word.pop_back();
    return word;
  }
  return "";
}

std::string quoted_line(const std::string& prompt) {
  const auto open = prompt.find('"');
  if (open == std::string::npos) return "";
  const auto close = prompt.find('"', open + 1);
  return close == std::string::npos ? "" : prompt.substr(open + 1, close - open - 1);
}

std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The answer in about STREAM_PIECES pieces spread over the chosen time.
ScriptedReply streamed_answer(const std::string& text, double seconds) {
  std::vector<std::string> pieces;
  std::istringstream words(text);
  for (std::string word; words >> word;) pieces.push_back(pieces.empty() ? word : " " + word);
  while (pieces.size() < STREAM_PIECES) pieces.push_back(pieces.empty() ? "." : " .");
  ScriptedReply reply = ollama::stream(pieces, {}, 10, static_cast<int>(pieces.size()));
  reply.delay_between = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 / pieces.size()));
  return reply;
}

ScriptedReply call(const std::string& tool, const Json& arguments) {
  return ollama::stream({}, {ollama::tool_call(tool, arguments)});
}

struct ToolMessage {
  std::string tool;
  Json envelope;  // {"ok", "content", "metadata"} or null
};

}  // namespace

std::optional<ScriptedReply> play_long_task(const Json& body, const LongTaskScript& script) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
  const Json& messages = body["messages"];
  std::string prompt;
  std::vector<ToolMessage> since_prompt;
  for (const auto& message : messages) {
    if (message.value("role", "") == "user") {
      prompt = message.value("content", "");
      since_prompt.clear();
    } else if (message.value("role", "") == "tool") {
      since_prompt.push_back(
          {message.value("tool_name", ""), json::try_parse(message.value("content", "")).value_or(Json(nullptr))});
    }
  }
  const std::string path = path_in(prompt);
  const std::string line = quoted_line(prompt);
  if (path.empty()) return streamed_answer("I heard: " + prompt, script.stream_seconds);

  const auto count = [&](const std::string& tool) {
    return std::count_if(since_prompt.begin(), since_prompt.end(), [&](const ToolMessage& m) { return m.tool == tool; });
  };
  const long reads = static_cast<long>(count("read_text_file") + count("list_directory"));
  if (reads < script.read_rounds) {
    if (offers(body, "read_text_file")) return call("read_text_file", {{"path", path}});
    if (offers(body, "list_directory")) return call("list_directory", {{"path", folder_of(path)}});
  }
  if (!line.empty() && count("preview_file_change") == 0 && offers(body, "preview_file_change")) {
    return call("preview_file_change", {{"path", path}, {"operation", "append"}, {"content", line + "\n"}});
  }
  if (!since_prompt.empty() && since_prompt.back().tool == "preview_file_change") {
    const Json& envelope = since_prompt.back().envelope;
    const auto preview = envelope.is_object() && envelope.value("ok", false)
                             ? json::try_parse(envelope.value("content", ""))
                             : std::nullopt;
    if (preview && preview->contains("change_id")) {
      return call("apply_file_change", {{"change_id", (*preview)["change_id"]}});
    }
  }
  const bool applied = !since_prompt.empty() && since_prompt.back().tool == "apply_file_change" &&
                       since_prompt.back().envelope.is_object() && since_prompt.back().envelope.value("ok", false);
  return streamed_answer(applied ? "Appended the line to " + path + " and checked it."
                                 : "Finished reading " + path + ".",
                         script.stream_seconds);
}

}  // namespace zorvik::testing
