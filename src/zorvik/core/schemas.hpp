// The records every part of the agent passes around: chat messages, tool
// specifications and results, model replies and streamed pieces, and the
// routing decision, with their validation and JSON forms.
//
// Records hold JSON values, so this header brings the JSON library along.
// core/ may include platform/ only. Records are plain values, owned by whoever
// holds them; none is shared between threads without a copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/json.hpp"

namespace zorvik {

// The author of a message: "system", "user", "assistant" or "tool".
enum class Role { System, User, Assistant, Tool };

std::string_view role_name(Role role);
// Throws ValidationError for any other text.
Role parse_role(std::string_view text);

struct Message {
  Role role = Role::User;
  std::string content;
  // Tool calls of an assistant message, as the server delivered them.
  std::optional<std::vector<Json>> tool_calls;
  // For a "tool" message: the tool whose result it carries.
  std::optional<std::string> tool_name;

  static Message system(std::string content);
  static Message user(std::string content);
  static Message assistant(std::string content);
  static Message tool(std::string name, std::string content);

  // The object sent to every model server: "role" and "content" always,
  // "tool_calls" only when present and not empty, "tool_name" only when
  // present and not empty.
  Json provider_dict() const;

  bool operator==(const Message&) const;
};

// "safe", "confirm" or "deny".
inline constexpr std::string_view RISK_SAFE = "safe";
inline constexpr std::string_view RISK_CONFIRM = "confirm";
inline constexpr std::string_view RISK_DENY = "deny";
bool is_risk(std::string_view text);

struct ToolSpec {
  std::string name;
  std::string description;
  Json parameters;  // a JSON Schema object
  std::string risk;

  // Throws ValidationError for a risk outside the three and for parameters
  // that are not an object.
  ToolSpec(std::string name, std::string description, Json parameters, std::string risk = "safe");

  // {"type": "function", "function": {"name", "description", "parameters"}}
  Json ollama_schema() const;
  bool operator==(const ToolSpec&) const;
};

struct ToolResult {
  bool ok = false;
  std::string content;
  Json metadata;  // an object; empty by default

  ToolResult();
  ToolResult(bool ok, std::string content);
  ToolResult(bool ok, std::string content, Json metadata);

  // The tool result envelope: {"ok": ..., "content": ..., "metadata": ...}
  // written with ", " and ": " and non-ASCII characters as they are.
  std::string envelope() const;
  Json to_json() const;
};

struct ModelUsage {
  long long prompt_tokens = 0;
  long long completion_tokens = 0;
  long long total_tokens = 0;
  std::optional<long long> context_window;

  Json to_dict() const;
  bool operator==(const ModelUsage&) const = default;
};

struct ModelStreamChunk {
  std::string delta;
  std::string thinking_delta;
  std::vector<Json> tool_calls;
  std::optional<std::string> finish_reason;
  std::optional<ModelUsage> usage;
  Json raw;  // an object; filled only on the closing pieces of a stream

  ModelStreamChunk();
};

struct ModelReply {
  Message message;
  std::string model;
  std::string provider;
  Json raw;  // an object
  std::optional<ModelUsage> usage;

  ModelReply();
};

struct RouteTarget {
  std::string provider;
  std::string model;
  bool operator==(const RouteTarget&) const = default;
};

struct RouteDecision {
  std::string provider;
  std::string model;
  std::string reason;
  bool local_content_allowed = true;
  std::string task_type = "general";
  std::string profile = "balanced";
  double estimated_cost_usd = 0.0;
  long long context_char_budget = 60000;
  std::vector<RouteTarget> fallbacks;
  double score = 0.0;

  // The ten keys in their order; the payload of "route.selected".
  Json to_json() const;
};

}  // namespace zorvik
