// The agent: one user request per call of ask(), a turn. A turn builds the
// system prompt (instructions, language, a matching skill, memories, the
// working context, excerpts of other conversations), loads the history,
// chooses the tools and a route, compacts the context, runs the calls the
// wording makes unambiguous, then asks the model in rounds — with fallbacks,
// optional hedging and streaming — executing the tool calls it returns until
// it answers in text or a limit is reached. Every event of the turn is
// audited before it is published.
//
// One agent serves several turns at once (chat, background tasks, team
// steps): it keeps no turn state, and its two caches (hardware profile,
// installed models) are guarded by one mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "zorvik/core/config.hpp"
#include "zorvik/core/events.hpp"
#include "zorvik/core/schemas.hpp"
#include "zorvik/agent/tool_batch.hpp"
#include "zorvik/models/provider_registry.hpp"
#include "zorvik/models/router.hpp"

namespace zorvik {

class HardwareCandidateBuilder;
class MemoryStore;
class ModelProvider;
class ToolRegistry;

// The fixed instructions at the head of every system prompt.
extern const char* const SYSTEM_PROMPT;

inline constexpr const char* BUDGET_ANSWER = "توقفت المهمة لأنها تجاوزت ميزانية استدعاءات الأدوات.";
inline constexpr const char* ROUND_LIMIT_ANSWER =
    "توقفت لأن عدد جولات الأدوات تجاوز الحد الآمن. راجع سجل التدقيق أو قسّم المهمة.";
inline constexpr const char* NO_TEXT_ANSWER = "لم ينتج النموذج رداً نصياً.";

struct TurnRequest {
  std::string prompt;
  std::optional<std::string> conversation_id;  // absent or empty: a new conversation
  std::optional<std::string> mode;             // absent: models.mode
  std::optional<std::vector<Message>> history;  // absent: the stored history
  bool research_mode = false;
  std::optional<long long> max_tool_calls;  // the tool budget of a durable task or team step
  // A stop ends the turn with the text shown so far, stored as a stopped
  // answer (the chat); otherwise the stop surfaces as CancelledError (a
  // durable task is paused or cancelled by its engine).
  bool keep_stopped_answer = false;
};

struct TurnAnswer {
  std::string answer;
  std::string conversation_id;
  // The stored answer message (0 when none was stored) and what was stored
  // with it: "provider", "server", "address", "model", "stopped".
  std::int64_t message_id = 0;
  Json metadata = Json::object();
  // The stop token fired: `answer` is the text shown until then.
  bool stopped = false;
};

// Which server a provider id stands for: {"provider", "server" (its display
// name), "address" (its configured base address, "" when none)}.
Json server_of(const Settings& settings, std::string_view provider_id);

// Builds hardware-aware local candidates for a task type (absent: none).
// The agent's default source inspects this machine once and lists the
// installed models once; tests may hand another one in.
using HardwareCandidateSource = std::function<std::optional<std::vector<HardwareCandidate>>(const std::string&)>;

// The providers the agent routes to: Ollama, llama.cpp, vLLM and the cloud
// provider of the settings, the cloud one last. Builds clients only; nothing
// is contacted.
std::vector<ProviderRegistry::ProviderPointer> make_agent_providers(const Settings& settings);

class ZorvikAgent {
 public:
  // Keeps references to the store and the registry (they must outlive the
  // agent). Without a bus the agent makes one of its own. `closing` is the
  // owner's stop (the runtime's shutdown): it reaches every turn, and once
  // it has fired ask() refuses.
  ZorvikAgent(Settings settings, MemoryStore& memory, ToolRegistry& tools, ApprovalCallback approval = {},
              EventBus* events = nullptr, std::stop_token closing = {});
  ~ZorvikAgent();
  ZorvikAgent(const ZorvikAgent&) = delete;
  ZorvikAgent& operator=(const ZorvikAgent&) = delete;

  // One turn, stopped by `stop` or by the owner's stop, whichever fires
  // first. Throws RuntimeClosedError (nothing done) once the owner's stop
  // has fired, the last provider error when no model could answer (after
  // "task.failed"), or what a lower layer throws unexpectedly. When a stop
  // fires the turn ends at once (the model's connection closed, running
  // tools ended): with `keep_stopped_answer` it returns what was shown so
  // far, stored as the answer with "stopped" true; otherwise, and for a stop
  // before the conversation existed, it throws CancelledError.
  TurnAnswer ask(const TurnRequest& request, std::stop_token stop = {});

  EventBus& events() { return events_; }
  const Settings& settings() const { return settings_; }

  // The provider of an id ("cloud" and "deepseek" share the one cloud
  // provider); throws ProviderError for an unknown id.
  const ModelProvider& provider(std::string_view provider_id) const;

  // Every provider the agent routes to, under its own id.
  const ProviderRegistry& providers() const { return providers_; }

  // The health report: the local model servers (probed at once, so the
  // report takes as long as the slowest probe), the active local target and
  // whether its models are ready, the cloud, the search service, the offered
  // tools and the file roots. Changes nothing. A probe or listing failure
  // shows in the statuses; throws only CancelledError when `stop` fires.
  Json health(std::stop_token stop = {}) const;

  // Replaces the builder of hardware candidates (before any turn runs).
  void set_hardware_candidate_source(HardwareCandidateSource source) { hardware_source_ = std::move(source); }

 private:
  class Turn;

  Settings settings_;
  MemoryStore& memory_;
  ToolRegistry& tools_;
  ApprovalCallback approval_;
  std::unique_ptr<EventBus> own_events_;
  EventBus& events_;
  const std::stop_token closing_;
  ModelRouter router_;
  const ProviderRegistry providers_;
  const std::string cloud_id_;  // "deepseek" or "cloud", whichever is configured
  std::unique_ptr<HardwareCandidateBuilder> hardware_builder_;
  HardwareCandidateSource hardware_source_;
};

}  // namespace zorvik
