/*
 * Implements the shared records: role names and parsing, message factories, and the JSON shapes
 * each record takes when it is sent to a model server or placed in an event. Validation happens at
 * construction. ToolSpec throws on a bad risk or non-object parameters, and ToolResult replaces
 * non-object metadata with {}. Because of this, a record that exists already has the shapes its
 * JSON methods assume.
 */
#include "zorvik/core/schemas.hpp"

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {

std::string_view role_name(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  // Reached only for a value outside the four enumerators.
  return "user";
}

Role parse_role(std::string_view text) {
  if (text == "system") return Role::System;
  if (text == "user") return Role::User;
  if (text == "assistant") return Role::Assistant;
  if (text == "tool") return Role::Tool;
  // The match is exact and case-sensitive: "User" throws.
  throw ValidationError("role: must be one of system, user, assistant, tool (got '" + std::string(text) + "')");
}

Message Message::system(std::string content) { return {Role::System, std::move(content), std::nullopt, std::nullopt}; }
Message Message::user(std::string content) { return {Role::User, std::move(content), std::nullopt, std::nullopt}; }
Message Message::assistant(std::string content) {
  return {Role::Assistant, std::move(content), std::nullopt, std::nullopt};
}
Message Message::tool(std::string name, std::string content) {
  // The name is the first argument but goes into the last field, tool_name; the content goes
  // second.
  return {Role::Tool, std::move(content), std::nullopt, std::move(name)};
}

Json Message::provider_dict() const {
  Json out = Json::object();
  out["role"] = role_name(role);
  out["content"] = content;
  // An empty list is left out just like a missing one, so both give the same object, though
  // operator== tells them apart.
  if (tool_calls && !tool_calls->empty()) out["tool_calls"] = *tool_calls;
  if (tool_name && !tool_name->empty()) out["tool_name"] = *tool_name;
  return out;
}

// The optionals are compared as such, so a missing tool_calls is not equal to an empty list.
bool Message::operator==(const Message& other) const {
  return role == other.role && content == other.content && tool_calls == other.tool_calls &&
         tool_name == other.tool_name;
}

bool is_risk(std::string_view text) { return text == RISK_SAFE || text == RISK_CONFIRM || text == RISK_DENY; }

ToolSpec::ToolSpec(std::string name_, std::string description_, Json parameters_, std::string risk_)
    : name(std::move(name_)),
      description(std::move(description_)),
      parameters(std::move(parameters_)),
      risk(std::move(risk_)) {
  // Checked after the members are set; the error quotes the rejected value.
  if (!is_risk(risk)) {
    throw ValidationError("risk: must be one of safe, confirm, deny (got '" + risk + "')");
  }
  // An array or null given as parameters throws here.
  if (!parameters.is_object()) throw ValidationError("parameters: must be a JSON object");
}

Json ToolSpec::ollama_schema() const {
  Json function = Json::object();
  function["name"] = name;
  function["description"] = description;
  function["parameters"] = parameters;
  Json out = Json::object();
  out["type"] = "function";
  out["function"] = std::move(function);
  return out;
}

bool ToolSpec::operator==(const ToolSpec& other) const {
  return name == other.name && description == other.description && parameters == other.parameters &&
         risk == other.risk;
}

// metadata starts as {}, so to_json never writes null for it.
ToolResult::ToolResult() : metadata(Json::object()) {}
ToolResult::ToolResult(bool ok_, std::string content_) : ok(ok_), content(std::move(content_)), metadata(Json::object()) {}
// Metadata that is not an object is replaced by {} without an error.
ToolResult::ToolResult(bool ok_, std::string content_, Json metadata_)
    : ok(ok_), content(std::move(content_)), metadata(metadata_.is_object() ? std::move(metadata_) : Json::object()) {}

Json ToolResult::to_json() const {
  Json out = Json::object();
  out["ok"] = ok;
  out["content"] = content;
  out["metadata"] = metadata;
  return out;
}

std::string ToolResult::envelope() const { return json::dump_spaced(to_json()); }

Json ModelUsage::to_dict() const {
  Json out = Json::object();
  out["prompt_tokens"] = prompt_tokens;
  out["completion_tokens"] = completion_tokens;
  out["total_tokens"] = total_tokens;
  // A missing context window is written as null, so the key is always present.
  out["context_window"] = context_window ? Json(*context_window) : Json(nullptr);
  return out;
}

ModelStreamChunk::ModelStreamChunk() : raw(Json::object()) {}

// By default the reply holds an empty assistant message.
ModelReply::ModelReply() : message(Message::assistant("")), raw(Json::object()) {}

Json RouteDecision::to_json() const {
  Json targets = Json::array();
  // Each fallback becomes {"provider", "model"} in list order; no fallbacks gives [].
  for (const auto& target : fallbacks) {
    Json entry = Json::object();
    entry["provider"] = target.provider;
    entry["model"] = target.model;
    targets.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["provider"] = provider;
  out["model"] = model;
  out["reason"] = reason;
  out["local_content_allowed"] = local_content_allowed;
  out["task_type"] = task_type;
  out["profile"] = profile;
  out["estimated_cost_usd"] = estimated_cost_usd;
  out["context_char_budget"] = context_char_budget;
  out["fallbacks"] = std::move(targets);
  out["score"] = score;
  return out;
}

}  // namespace zorvik
