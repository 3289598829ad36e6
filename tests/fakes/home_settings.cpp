#include "fakes/home_settings.hpp"

#include "fakes/loopback_server.hpp"

namespace zorvik::testing {

std::string dead_loopback_url() { return "http://127.0.0.1:" + std::to_string(unused_loopback_port()); }

Settings home_settings(const TempHome& home, const std::string& ollama_url) {
  Settings settings;
  settings.project_root = home.path();
  settings.memory.database = home.path() / "data" / "zorvik.db";
  settings.memory.audit_log = home.path() / "logs" / "audit.jsonl";
  settings.models.ollama_url = ollama_url;
  settings.models.llama_cpp_url = dead_loopback_url() + "/v1";
  settings.models.vllm_url = dead_loopback_url() + "/v1";
  settings.models.timeout_seconds = 5;
  return settings;
}

}  // namespace zorvik::testing
