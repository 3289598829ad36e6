#include "zorvik/agent/turn_help.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "zorvik/agent/agent.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/models/provider.hpp"
#include "zorvik/models/router.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik {
namespace {

struct LocalState {
  Json server;  // server_of
  std::string model;
  bool answers = false;
  bool has_model = false;
};

LocalState local_state(const ZorvikAgent& agent, std::stop_token stop) {
  const LocalTarget target = ModelRouter(agent.settings()).configured_local_target();
  LocalState state{server_of(agent.settings(), target.provider), target.quick_model};
  try {
    const ModelProvider& provider = agent.provider(target.provider);
    state.answers = provider.healthy(stop);
    if (state.answers) {
      const auto models = provider.models(stop);
      // "qwen3:4b" is listed as it is; "qwen3" stands for "qwen3:latest".
      state.has_model = std::any_of(models.begin(), models.end(), [&](const std::string& model) {
        return model == target.quick_model || model == target.quick_model + ":latest";
      });
    }
  } catch (const CancelledError&) {
    throw;
  } catch (const std::exception&) {
    state.answers = false;
  }
  return state;
}

Json server_params(const LocalState& state) {
  const std::string provider = json::string_or(state.server, "provider");
  Json params = Json::object({{"server", state.server["server"]},
                              {"address", state.server["address"]},
                              {"model", state.model},
                              {"command", start_command(provider)}});
  return params;
}

Json pull_params(const LocalState& state) {
  Json params = server_params(state);
  const bool ollama = json::string_or(state.server, "provider") == "ollama";
  params["command"] = ollama ? "ollama pull " + state.model : std::string();
  return params;
}

std::string roots_text(const std::vector<std::filesystem::path>& roots) {
  std::string text;
  for (const auto& root : roots) text += (text.empty() ? "" : ", ") + root.string();
  return text;
}

}  // namespace

const char* start_command(std::string_view provider_id) {
  if (provider_id == "ollama") return "ollama serve";
  if (provider_id == "llama_cpp") return "llama-server";
  if (provider_id == "vllm") return "vllm serve";
  return "";
}

Json outside_roots_failure(const Settings& settings, std::string_view message) {
  const RootsRefusal refusal = roots_refusal(message);
  if (refusal == RootsRefusal::None) return nullptr;
  const auto& roots = refusal == RootsRefusal::Write ? settings.policy.write_roots : settings.policy.read_roots;
  return Json::object({{"key", "errors.path_outside_roots"}, {"params", {{"roots", roots_text(roots)}}}});
}

Json turn_failure(const ZorvikAgent& agent, const std::exception& error, std::stop_token stop) {
  // Another refusal (a sensitive file, a blocked command) says itself.
  if (dynamic_cast<const PolicyError*>(&error) != nullptr) {
    if (Json why = outside_roots_failure(agent.settings(), error.what()); !why.is_null()) return why;
  }
  if (dynamic_cast<const ProviderError*>(&error) != nullptr) {
    const LocalState state = local_state(agent, stop);
    if (!state.answers) return Json::object({{"key", "errors.model_server_down"}, {"params", server_params(state)}});
    if (!state.has_model) return Json::object({{"key", "errors.no_model"}, {"params", pull_params(state)}});
  }
  return Json::object({{"key", "errors.turn_failed"}, {"params", {{"message", std::string(error.what())}}}});
}

Json first_run_status(const ZorvikAgent& agent, std::stop_token stop) {
  const LocalState state = local_state(agent, stop);
  Json needs = Json::array();
  const auto need = [&needs](const char* item, const Json& params) {
    const std::string key = std::string("first_run.") + item;
    needs.push_back(Json::object({{"item", item},
                                  {"key", key},
                                  {"params", params},
                                  {"fix", {{"key", key + "_fix"}, {"params", params}}}}));
  };
  if (!state.answers) need("model_server", server_params(state));
  if (state.answers && !state.has_model) need("model", pull_params(state));
  if (agent.settings().policy.read_roots.empty()) need("roots", Json::object());
  return Json::object({{"ready", needs.empty()}, {"needs", std::move(needs)}});
}

}  // namespace zorvik
