#include "zorvik/tools/call_preview.hpp"

#include <cstdio>

#include "zorvik/core/config.hpp"
#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

constexpr std::string_view MCP_PREFIX = "mcp_";

bool is_command_tool(std::string_view tool) {
  return tool == "run_command" || tool == "run_windows_command" || tool == "run_project_command";
}

bool is_fetch_tool(std::string_view tool) {
  return tool == "web_fetch" || tool == "fetch_web_pages" || tool == "web_search" || tool == "official_docs_search" ||
         tool == "parallel_web_research" || tool == "deep_research_report";
}

// Control characters, the bidirectional marks and embeddings, and the other
// zero-width format characters.
bool is_hidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c >= 0x200B && c <= 0x200F) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  if (c >= 0x2060 && c <= 0x2069) return true;
  return c == 0x061C || c == 0xFEFF || c == 0x00AD;
}

std::string command_preview_shell(std::string_view tool, const Json& arguments) {
  if (tool == "run_command") return "powershell";
  if (tool == "run_project_command") return "none";
  return text::fold_case(json::string_or(arguments, "shell").empty() ? std::string("cmd")
                                                                     : json::string_or(arguments, "shell"));
}

Json command_preview(std::string_view tool, const Json& arguments, const Settings& settings) {
  std::string command = json::string_or(arguments, "command");
  if (command.empty() && tool == "run_project_command") command = json::string_or(arguments, "profile");
  std::string cwd = json::string_or(arguments, "cwd");
  if (cwd.empty()) cwd = json::string_or(arguments, "path");
  if (cwd.empty()) cwd = settings.project_root.string();
  return Json::object({{"kind", "command"},
                       {"command", command},
                       {"command_visible", visible_controls(command)},
                       {"cwd", cwd},
                       {"shell", command_preview_shell(tool, arguments)}});
}

Json fetch_preview(const Json& arguments) {
  Json urls = Json::array();
  if (const std::string url = json::string_or(arguments, "url"); !url.empty()) urls.push_back(url);
  if (const auto found = arguments.find("urls"); found != arguments.end() && found->is_array()) {
    for (const auto& url : *found) {
      if (url.is_string()) urls.push_back(url);
    }
  }
  Json preview = Json::object({{"kind", "fetch"}, {"urls", std::move(urls)}});
  if (const std::string query = json::string_or(arguments, "query"); !query.empty()) preview["query"] = query;
  return preview;
}

Json mcp_preview(const Json& arguments) {
  const auto inner = arguments.find("arguments");
  return Json::object({{"kind", "mcp"},
                       {"server", json::string_or(arguments, "server")},
                       {"tool", json::string_or(arguments, "tool")},
                       {"arguments", inner != arguments.end() ? *inner : Json::object()}});
}

}  // namespace

std::string visible_controls(std::string_view text) {
  std::string out;
  for (const char32_t c : text::decode(text)) {
    if (!is_hidden(c)) {
      text::append_code_point(out, c);
      continue;
    }
    if (c == U'\n') {
      out += "⟨\\n⟩";
    } else if (c == U'\t') {
      out += "⟨\\t⟩";
    } else {
      char code[16];
      std::snprintf(code, sizeof code, "⟨U+%04X⟩", static_cast<unsigned>(c));
      out += code;
    }
  }
  return out;
}

Json default_call_preview(std::string_view tool, const Json& arguments, const Settings& settings) {
  const Json& given = arguments.is_object() ? arguments : Json::object();
  if (is_command_tool(tool)) return command_preview(tool, given, settings);
  if (is_fetch_tool(tool)) return fetch_preview(given);
  if (tool == "mcp_call_tool") return mcp_preview(given);
  Json preview = Json::object({{"kind", tool.starts_with(MCP_PREFIX) ? "mcp" : "generic"}});
  if (const std::string path = json::string_or(given, "path"); !path.empty()) preview["path"] = path;
  if (tool.starts_with(MCP_PREFIX)) {
    preview["server"] = "";
    preview["tool"] = std::string(tool);
    preview["arguments"] = given;
  }
  return preview;
}

Json with_preview_hash(Json preview) {
  preview.erase("preview_hash");
  preview["preview_hash"] = hashing::sha256_hex(json::dump(preview));
  return preview;
}

}  // namespace zorvik
