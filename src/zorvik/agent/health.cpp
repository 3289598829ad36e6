// The agent's health report.
#include <algorithm>
#include <map>

#include "zorvik/core/version.hpp"
#include "zorvik/agent/agent.hpp"
#include "zorvik/models/provider.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/research/metasearch.hpp"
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
  if (!configured.empty()) return configured;
  const auto names = model_names(status);
  return names.empty() ? std::string() : names.front();
}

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

Json ZorvikAgent::health(std::stop_token stop) const {
  const auto& models = settings_.models;
  const bool inspect_llama_cpp = !models.llama_cpp_model.empty() || models.local_runtime == "llama_cpp";
  const bool inspect_vllm = !models.vllm_model.empty() || models.local_runtime == "vllm";

  std::vector<ProviderRegistry::ProviderPointer> probed{providers_.share("ollama")};
  if (inspect_llama_cpp) probed.push_back(providers_.share("llama_cpp"));
  if (inspect_vllm) probed.push_back(providers_.share("vllm"));
  std::vector<Json> runtimes = ProviderRegistry(std::move(probed)).statuses(true, stop);
  for (const auto& [id, inspected] : {std::pair{"llama_cpp", inspect_llama_cpp}, std::pair{"vllm", inspect_vllm}}) {
    if (!inspected) runtimes.push_back(provider_status(providers_.get(id).capabilities(), false, {}, NOT_CONFIGURED_ERROR));
  }
  std::map<std::string, const Json*> by_id;
  for (const auto& status : runtimes) by_id[status["id"].get<std::string>()] = &status;
  const Json& ollama = *by_id.at("ollama");
  const Json& llama_cpp = *by_id.at("llama_cpp");
  const Json& vllm = *by_id.at("vllm");
  const auto healthy = [](const Json& status) { return status["healthy"].get<bool>(); };

  LocalTarget target = router_.configured_local_target();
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
  const std::string& deep_model = target.provider == "ollama" ? models.deep_local_model : target.quick_model;

  Json tools = Json::array();
  for (const auto& spec : tools_.specs()) tools.push_back(spec.name);

  Json report = Json::object();
  report["name"] = settings_.identity.name;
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
  report["cloud_configured"] = provider("cloud").healthy(stop);
  report["search_provider"] =
      os::get_env_nonempty("BRAVE_SEARCH_API_KEY") ? std::string(BRAVE_SEARCH_NAME)
                                                     : std::string(research::METASEARCH_DISPLAY_NAME);
  report["parallel_tools"] = true;
  report["task_engine"] = true;
  report["coding_workspace"] = true;
  report["tools"] = tools;
  report["read_roots"] = path_texts(settings_.policy.read_roots);
  report["write_roots"] = path_texts(settings_.policy.write_roots);
  return report;
}

}  // namespace zorvik
