/*
 * write_task_settings must run before the code under test reads config/zorvik.json, since it
 * rewrites that file from the packaged defaults; the two counters only read a file or the task
 * store after a run.
 */
#include "task_home.hpp"

#include <sstream>

#include "fakes/loopback_server.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/core/app_paths.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik::testing {

void write_task_settings(const TempHome& home, const std::string& model_url) {
  Json settings = json::parse(default_config_text());
  // Both other local servers get the same unused loopback port, so only model_url can answer.
  const std::string dead = "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/v1";
  settings["models"]["ollama_url"] = model_url;
  settings["models"]["llama_cpp_url"] = dead;
  settings["models"]["vllm_url"] = dead;
  settings["models"]["mode"] = "local";
  settings["models"]["timeout_seconds"] = 20;
  settings["policy"]["read_roots"] = Json::array({home.path().string()});
  settings["policy"]["write_roots"] = Json::array({home.path().string()});
  settings["tasks"]["retry_base_seconds"] = 0.05;
  home.write("config/zorvik.json", json::dump_indented(settings));
}

int count_lines(const std::filesystem::path& file, const std::string& line) {
  const auto text = fs::try_read_file(file);
  if (!text) return 0;
  std::istringstream lines(*text);
  int count = 0;
  // getline splits on '\n' only, so a line ending in '\r' keeps it and would not match.
  for (std::string current; std::getline(lines, current);) count += current == line ? 1 : 0;
  return count;
}

std::int64_t stored_batch_calls(TaskStore& store, const std::string& task_id) {
  std::int64_t total = 0;
  for (const auto& event : store.events(task_id, 0, 100000)) {
    if (event.type == "tool.batch.completed") total += json::integer_or(event.payload, "count");
  }
  return total;
}

}  // namespace zorvik::testing
