#include "fakes/file_writer_model.hpp"

#include <sstream>
#include <string>

namespace zorvik::testing {
namespace {

bool offers(const Json& body, const std::string& tool) {
  if (!body.contains("tools")) return false;
  for (const auto& spec : body["tools"]) {
    if (spec["function"]["name"] == tool) return true;
  }
  return false;
}

// An absolute path first (a prompt may hold sentences ending in "."), else
// the first word with a "/" or a ".".
std::string path_in(const std::string& prompt) {
  std::istringstream absolute(prompt);
  for (std::string word; absolute >> word;) {
    if (word.starts_with('/')) return word;
  }
  std::istringstream words(prompt);
  for (std::string word; words >> word;) {
    if (word.find('/') != std::string::npos || word.find('.') != std::string::npos) return word;
  }
  return "";
}

}  // namespace

std::optional<ScriptedReply> play_file_writer(const Json& body) {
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


}  // namespace zorvik::testing
