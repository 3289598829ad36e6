/*
 * Builds the health report by probing the local model servers that the settings make relevant and
 * filling in not-configured statuses for the rest. It then chooses which local server is active.
 * With local_runtime "auto", the choice falls from Ollama to llama.cpp to vLLM according to which
 * servers answered as healthy. Readiness flags then check that the active server lists the chosen
 * models. The cloud provider is probed separately, the search service is read from the
 * environment, mcp_server_states lines up the configured servers with a running bridge's reports,
 * and ZorvikAgent::health feeds the registry's tool names into the report.
 */
#include "zorvik/agent/health.hpp"

#include <algorithm>
#include <map>

#include "zorvik/core/version.hpp"
#include "zorvik/agent/agent.hpp"
#include "zorvik/agent/toolbox.hpp"
#include "zorvik/models/provider.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/research/metasearch.hpp"
#include "zorvik/tools/mcp_bridge.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

constexpr const char* NOT_CONFIGURED_ERROR = "غير مهيأ؛ افتح إعدادات المحركات لإضافته";
constexpr const char* BRAVE_SEARCH_NAME = "Brave Search";

std::vector<std::string> model_names(const Json& status) { return status["models"].get<std::vector<std::string>>(); }

bool lists(const Json& status, const std::string& model) {
  const auto names = model_names(status);
  return std::find(names.begin(), names.end(), model) != names.end();
}

// The configured model of a server, else its first listed one, else "".
std::string model_or_first_listed(const std::string& configured, const Json& status) {
  // Example: no llama.cpp model configured and the server lists "a" and "b": the target model
  // becomes "a"; with nothing listed it is "", which then counts as not ready.
  if (!configured.empty()) return configured;
  const auto names = model_names(status);
  return names.empty() ? std::string() : names.front();
}

// Keeps the first appearance of each name, in list order, so a model served by two runtimes is
// listed once.
std::vector<std::string> without_repetitions(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> joined;
  for (const auto& list : lists) {
    for (const auto& name : list) {
      if (std::find(joined.begin(), joined.end(), name) == joined.end()) joined.push_back(name);
    }
  }
  return joined;
}

Json path_texts(const std::vector<std::filesystem::path>& paths) {
  Json texts = Json::array();
  for (const auto& path : paths) texts.push_back(path.string());
  return texts;
}

}  // namespace

Json health_report(const Settings& settings, const ProviderRegistry& providers, const std::vector<std::string>& tools,
                   std::stop_token stop) {
  const auto& models = settings.models;
  // A server is probed only when it has a configured model or is the chosen runtime; Ollama is
  // always probed.
  const bool inspect_llama_cpp = !models.llama_cpp_model.empty() || models.local_runtime == "llama_cpp";
  const bool inspect_vllm = !models.vllm_model.empty() || models.local_runtime == "vllm";

  std::vector<ProviderRegistry::ProviderPointer> probed{providers.share("ollama")};
  if (inspect_llama_cpp) probed.push_back(providers.share("llama_cpp"));
  if (inspect_vllm) probed.push_back(providers.share("vllm"));
  // The subset is probed at once through a temporary registry over the shared providers, so the
  // wait is that of the slowest probe.
  std::vector<Json> runtimes = ProviderRegistry(std::move(probed)).statuses(true, stop);
  for (const auto& [id, inspected] : {std::pair{"llama_cpp", inspect_llama_cpp}, std::pair{"vllm", inspect_vllm}}) {
    // Unprobed servers still get a status, unhealthy with the not-configured message, so each of
    // the three lookups below finds its id.
    if (!inspected) runtimes.push_back(provider_status(providers.get(id).capabilities(), false, {}, NOT_CONFIGURED_ERROR));
  }
  std::map<std::string, const Json*> by_id;
  // The map points into runtimes, which is not changed afterwards, so the pointers stay valid
  // until the report copies it.
  for (const auto& status : runtimes) by_id[status["id"].get<std::string>()] = &status;
  const Json& ollama = *by_id.at("ollama");
  const Json& llama_cpp = *by_id.at("llama_cpp");
  const Json& vllm = *by_id.at("vllm");
  const auto healthy = [](const Json& status) { return status["healthy"].get<bool>(); };

  LocalTarget target = ModelRouter(settings).configured_local_target();
  // Only "auto" overrides the configured target: llama.cpp replaces it when Ollama is unhealthy
  // and llama.cpp healthy, vLLM when both others are unhealthy; otherwise the configured target
  // stands even if its server is down.
  if (models.local_runtime == "auto") {
    if (!healthy(ollama) && healthy(llama_cpp)) {
      const std::string model = model_or_first_listed(models.llama_cpp_model, llama_cpp);
      target = {"llama_cpp", model, model};
    }
    if (!healthy(ollama) && !healthy(llama_cpp) && healthy(vllm)) {
      const std::string model = model_or_first_listed(models.vllm_model, vllm);
      target = {"vllm", model, model};
    }
  }
  const Json& active = *by_id.at(target.provider);
  // Only Ollama has a separate deep model setting; for the other servers the deep readiness
  // repeats the quick model's check.
  const std::string& deep_model = target.provider == "ollama" ? models.deep_local_model : target.quick_model;

  Json report = Json::object();
  report["name"] = settings.identity.name;
  report["version"] = std::string(VERSION);
  report["ollama"] = healthy(ollama);
  report["models"] = without_repetitions({model_names(ollama), model_names(llama_cpp), model_names(vllm)});
  report["ollama_models"] = ollama["models"];
  report["llama_cpp_models"] = llama_cpp["models"];
  report["vllm_models"] = vllm["models"];
  report["local_runtimes"] = runtimes;
  report["active_local_runtime"] = target.provider;
  report["active_local_model"] = target.quick_model;
  report["local_model_ready"] = healthy(active) && lists(active, target.quick_model);
  report["deep_local_model_ready"] = healthy(active) && lists(active, deep_model);
  // The registry's last id is the cloud provider; its health check runs here under the same stop
  // token.
  report["cloud_configured"] = providers.get(providers.ids().back()).healthy(stop);
  report["search_provider"] =
      os::get_env_nonempty("BRAVE_SEARCH_API_KEY") ? std::string(BRAVE_SEARCH_NAME)
                                                     : std::string(research::METASEARCH_DISPLAY_NAME);
  report["parallel_tools"] = true;
  report["task_engine"] = true;
  report["coding_workspace"] = true;
  report["tools"] = tools;
  report["read_roots"] = path_texts(settings.policy.read_roots);
  report["write_roots"] = path_texts(settings.policy.write_roots);
  return report;
}

Json mcp_server_states(const std::vector<McpServerConfig>& servers, const McpBridge* running) {
  const std::vector<McpServerReport> reports = running ? running->reports() : std::vector<McpServerReport>{};
  Json rows = Json::array();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::string state = servers[i].enabled ? MCP_NOT_STARTED : "disabled";
    // The bridge keeps one report per entry, in the same order.
    if (i < reports.size() && reports[i].name == servers[i].name) state = reports[i].state;
    rows.push_back(Json{{"name", servers[i].name}, {"transport", servers[i].transport}, {"state", state}});
  }
  return rows;
}

std::vector<std::string> builtin_tool_names() { return Toolbox::builtin_tool_names(); }

Json ZorvikAgent::health(std::stop_token stop) const {
  std::vector<std::string> tools;
  // Tool names follow the registry's spec order, which the report keeps.
  for (const auto& spec : tools_.specs()) tools.push_back(spec.name);
  return health_report(settings_, providers_, tools, stop);
}

}  // namespace zorvik
