// The tool registry: every tool a model may call, the choice of tools offered
// for a prompt, the calls that the user's wording makes unambiguous, and the
// one path through which any tool runs.
//
// Selection is deterministic and local: fixed keyword tables and the skills
// catalog, no model, no file or network access. `execute` applies the risk
// rule (the policy's rating for command lines), runs the handler, cuts its
// output to `policy.max_tool_output_chars`, and writes one "tool_call" audit
// record with redacted arguments for every handler run that ends in a result.
//
// Thread-safety: tools are registered while the runtime is assembled, before
// any other call; afterwards the registry is only read, and every const
// member (execute included) may be called from any number of threads at
// once. Handlers must tolerate overlapping calls.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorvik/core/schemas.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/tools/skills.hpp"

namespace zorvik {

class MemoryStore;
class PolicyEngine;
struct Settings;

// A required argument that the call left out. The message names it in
// single quotes.
class MissingArgumentError : public ValidationError {
 public:
  explicit MissingArgumentError(std::string_view name);
  std::string_view type_name() const override { return "KeyError"; }
};

// An argument of the wrong JSON type. The message names it and the expected
// type.
class ArgumentTypeError : public ValidationError {
 public:
  ArgumentTypeError(std::string_view name, std::string_view expected);
  std::string_view type_name() const override { return "TypeError"; }
};

// Readers for handlers. `required_argument` throws MissingArgumentError when
// the key is absent (or null); `text_argument` also throws ArgumentTypeError
// when the value is not text. `optional_text_argument` gives nothing for an
// absent or null key and throws ArgumentTypeError for a value that is not
// text.
const Json& required_argument(const Json& arguments, std::string_view name);
std::string text_argument(const Json& arguments, std::string_view name);
std::optional<std::string> optional_text_argument(const Json& arguments, std::string_view name);

// Runs one call. Receives the arguments object exactly as the caller passed
// it and checks them itself. Reports an expected failure by returning `ok`
// false or by throwing one of the errors that `execute` turns into a failed
// result. Long handlers watch the stop token and throw CancelledError.
using ToolHandler = std::function<ToolResult(const Json& arguments, std::stop_token stop)>;

// Describes what a call will do for an approval (see call_preview.hpp):
// a JSON object with at least "kind".
using ToolPreviewer = std::function<Json(const Json& arguments)>;

struct ToolEntry {
  ToolSpec spec;
  ToolHandler handler;
};

// A command line found in a prompt and the shell it was written for, "cmd"
// or "powershell".
struct ExplicitCommand {
  std::optional<std::string> command;
  std::string shell = "cmd";
};

// The failure texts of execute.
inline constexpr std::string_view UNKNOWN_TOOL_MESSAGE = "أداة غير معروفة: ";
inline constexpr std::string_view TOOL_DENIED_MESSAGE = "الأداة محظورة بالسياسة";
inline constexpr std::string_view TOOL_OR_COMMAND_DENIED_MESSAGE = "الأداة أو الأمر محظور بالسياسة";
inline constexpr std::string_view APPROVAL_REQUIRED_MESSAGE = "تحتاج هذه الأداة إلى موافقة المستخدم";

class ToolRegistry {
 public:
  // Keeps references to the settings, the policy and the store (each must
  // outlive the registry) and owns the skills catalog. Throws what the
  // catalog's construction throws when the packaged skills cannot be read.
  ToolRegistry(const Settings& settings, const PolicyEngine& policy, MemoryStore& memory,
               SkillCatalog skills = SkillCatalog{});

  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // Adds the tool, or replaces the entry of the same name in its place.
  // Only while the runtime is assembled: not safe against concurrent calls.
  void register_tool(ToolSpec spec, ToolHandler handler);

  // The owner's stop: once it fires, execute refuses (RuntimeClosedError)
  // and the handlers running then are asked to stop. Only while the runtime
  // is assembled.
  void set_closing(std::stop_token closing) { closing_ = std::move(closing); }

  // Offers the registered tool `name` also for prompts that contain any of
  // `words` (lower-case), as tools that no keyword or skill names need.
  // Only while the runtime is assembled.
  void add_prompt_words(std::string_view name, std::vector<std::string> words);

  // Gives `name` its own approval preview (an apply shows its pending
  // change). Only while the runtime is assembled.
  void set_previewer(std::string_view name, ToolPreviewer previewer);

  // What the call will do, as an approval shows it, with "preview_hash".
  // Never throws for a previewer's failure: the preview then says
  // {"kind": "generic", "error": ...}.
  Json approval_preview(std::string_view name, const Json& arguments) const;

  // Offers the registered tool `name` also for prompts that share a word
  // with `name_and_description` (whole words, common ones left out; a plural
  // "s" ignored). Only while the runtime is assembled.
  void add_prompt_terms(std::string_view name, std::string_view name_and_description);

  // The entry of that name (a copy), or nothing.
  std::optional<ToolEntry> get(std::string_view name) const;

  // Every spec whose risk is not "deny", in registration order.
  std::vector<ToolSpec> specs() const;

  // The specs offered to the model for this prompt, in registration order
  // and without "deny" tools; empty when no keyword and no skill matches.
  std::vector<ToolSpec> relevant_specs(std::string_view prompt) const;

  // The best matching skill's guidance text for the locale, or "".
  std::string skill_guidance(std::string_view prompt, std::string_view locale = "ar") const;

  // The calls that the wording asks for unambiguously (drive listing and
  // analysis, an explicit command, known folders), in that order. Each is
  // {"function": {"name": ..., "arguments": {...}}}, like a model's call.
  std::vector<Json> direct_calls(std::string_view prompt) const;

  // The tools that must succeed before the turn's answer counts as complete.
  std::set<std::string> required_tool_names(std::string_view prompt) const;

  // True when required_tool_names or direct_calls is not empty.
  bool requires_tool_execution(std::string_view prompt) const;

  // A command written in the prompt: a fenced cmd/bat/powershell/ps1 block,
  // or the text after "cmd:", "powershell:" or "نفذ:" and their variants.
  static ExplicitCommand explicit_command(std::string_view prompt);

  // Runs the tool under the risk rule. Never throws for an unknown or denied
  // tool, a missing approval, or a handler failure of the expected kinds
  // (argument, value, policy, operating-system, time-out and HTTP errors):
  // those come back as failed results. Any other exception of the handler
  // (a cancellation among them) propagates and leaves no audit record; so do
  // errors of the audit store, and the refusal once the owner closed.
  ToolResult execute(std::string_view name, const Json& arguments, bool approved = false,
                     std::stop_token stop = {}) const;

  // The arguments as audit records keep them: secrets replaced by
  // "[REDACTED]", large texts by their length and SHA-256.
  static Json redact(const Json& arguments);

  // redact, then every text longer than 1000 characters cut to 1000 and "…".
  static Json activity_arguments(const Json& arguments);

  const Settings& settings() const { return settings_; }
  const PolicyEngine& policy() const { return policy_; }
  MemoryStore& memory() const { return memory_; }
  const SkillCatalog& skills() const { return skills_; }

 private:
  bool is_registered(std::string_view name) const;
  std::string_view effective_risk(const ToolSpec& spec, const Json& arguments) const;
  ToolResult run_handler(const ToolEntry& entry, const Json& arguments, std::stop_token stop) const;

  const Settings& settings_;
  const PolicyEngine& policy_;
  MemoryStore& memory_;
  const SkillCatalog skills_;
  std::stop_token closing_;
  std::vector<ToolEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<std::pair<std::string, std::vector<std::string>>> prompt_words_;
  std::unordered_map<std::string, ToolPreviewer> previewers_;
  std::vector<std::pair<std::string, std::set<std::string>>> prompt_terms_;
};

}  // namespace zorvik
