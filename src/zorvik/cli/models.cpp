// `zorvik models recommend`: the catalog ranked for this machine, the same
// ranking the router's hardware candidates come from, with the reason for
// each model's fit.
#include <CLI/CLI.hpp>

#include <iomanip>
#include <iostream>
#include <memory>
#include <set>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/models/hardware.hpp"
#include "zorvik/models/model_benchmarks.hpp"
#include "zorvik/models/model_catalog.hpp"
#include "zorvik/models/ollama_provider.hpp"
#include "zorvik/persistence/localization.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik::cli {
namespace {

struct RecommendOptions {
  std::string task = "general";
  bool as_json = false;
};

// The installed models when the local Ollama server answers; none otherwise.
std::set<std::string> installed_models(const Settings& settings) {
  try {
    const auto names = OllamaProvider(settings.models.ollama_url, 5).models();
    return {names.begin(), names.end()};
  } catch (const std::exception&) {
    return {};
  }
}

void print_table(const std::vector<Json>& rows, bool english) {
  std::cout << std::left << std::setw(4) << "#" << std::setw(26) << "model" << std::setw(14) << "fit" << std::setw(8)
            << "run on" << std::setw(8) << "score" << std::setw(10) << "installed" << "why\n";
  int rank = 0;
  for (const auto& row : rows) {
    const Json& fit = row["compatibility"];
    std::ostringstream score;
    score << std::fixed << std::setprecision(1) << row["strategy_score"].get<double>();
    std::cout << std::left << std::setw(4) << ++rank << std::setw(26) << row["id"].get<std::string>() << std::setw(14)
              << fit["status"].get<std::string>() << std::setw(8) << fit["execution"].get<std::string>()
              << std::setw(8) << score.str() << std::setw(10) << (row["installed"].get<bool>() ? "yes" : "no")
              << fit[english ? "reason_en" : "reason_ar"].get<std::string>() << "\n";
  }
}

int recommend(const RecommendOptions& options) {
  try {
    const Settings settings = load_settings();
    const HardwareProfile profile = HardwareInspector(fs::nearest_existing_directory(settings.project_root)).inspect();
    const ModelCatalog catalog;
    const auto benchmarks =
        ModelBenchmarkStore(model_benchmarks_path(settings.project_root)).latest(hardware_class_key(profile));
    const auto rows = catalog.recommendations(profile, installed_models(settings), options.task, benchmarks);
    if (options.as_json) {
      std::cout << json::dump_indented(Json(rows), 2) << "\n";
    } else {
      print_table(rows, normalize_locale(settings.identity.language) == "en");
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}

}  // namespace

void add_models_commands(CLI::App& app) {
  auto* models = app.add_subcommand("models", "Local models: the catalog ranked for this machine");
  models->require_subcommand(1);
  auto options = std::make_shared<RecommendOptions>();
  auto* command = models->add_subcommand("recommend", "Rank the packaged model catalog for this machine");
  command->add_option("--task", options->task, "coding, research, reasoning or general")
      ->check(CLI::IsMember({"coding", "research", "reasoning", "general"}));
  command->add_flag("--json", options->as_json, "Print the full recommendation rows as JSON");
  command->callback([options] { exit_code() = recommend(*options); });
}

}  // namespace zorvik::cli
