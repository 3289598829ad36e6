// `zorvik models recommend`: the catalog ranked for this machine, the same
// ranking the router's hardware candidates come from, with the reason for
// each model's fit. `zorvik models list|show|pull|remove|bench`: the local
// Ollama server's models through the model manager. A pull draws one
// progress line on a terminal's standard error (JSON lines otherwise, or
// with --json); Ctrl-C cancels a pull or a benchmark (exit 130).
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <iomanip>
#include <optional>
#include <sstream>
#include <iostream>
#include <memory>
#include <set>
#include <stop_token>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/models/hardware.hpp"
#include "zorvik/models/model_benchmarks.hpp"
#include "zorvik/models/model_catalog.hpp"
#include "zorvik/models/model_manager.hpp"
#include "zorvik/models/ollama_provider.hpp"
#include "zorvik/persistence/localization.hpp"
#include "zorvik/platform/console.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"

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


// Exit status of a command the user interrupted.
constexpr int INTERRUPTED = 130;
constexpr int BAR_WIDTH = 24;

ModelManager model_manager(const Settings& settings) {
  ModelManagerOptions options;
  options.locks_directory = settings.project_root / "data" / "model-locks";
  return ModelManager(settings.models.ollama_url, options);
}

// Runs a command with Ctrl-C or SIGTERM turned into a stop request; a
// failure caused by that stop exits as the signal would have (130 or 143).
int run_interruptible(const std::function<int(std::stop_token)>& command) {
  std::stop_source stop;
  std::atomic<int> stopped_status = INTERRUPTED;
  const console::InterruptWatcher watcher([&](console::Interrupt request) {
    stopped_status = console::interrupt_exit_code(request);
    stop.request_stop();
  });
  try {
    return command(stop.get_token());
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return stop.stop_requested() ? stopped_status.load() : 1;
  }
}

std::string byte_text(double bytes) {
  const char* units[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) bytes /= 1024, ++unit;
  std::ostringstream out;
  out << std::fixed << std::setprecision(unit == 0 ? 0 : 1) << bytes << " " << units[unit];
  return out.str();
}

std::string duration_text(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "--:--";
  const long long whole = std::llround(seconds);
  std::ostringstream out;
  if (whole >= 3600) out << whole / 3600 << ":";
  out << std::setfill('0') << std::setw(2) << (whole / 60) % 60 << ":" << std::setw(2) << whole % 60;
  return out.str();
}

// The one progress line of a pull on a terminal: model, stage, overall
// percent, a bar, bytes done of total, speed and time left; a moving
// marker while no size is known. Speed counts only the bytes of this run,
// so a resumed pull does not claim the bytes it found.
class ProgressLine {
 public:
  explicit ProgressLine(std::string model) : model_(std::move(model)) {}

  void draw(const Json& report) {
    const auto now = std::chrono::steady_clock::now();
    const Json& percent = report["percent"];
    const double done = static_cast<double>(report.value("overall_completed", 0LL));
    const double total = static_cast<double>(report.value("overall_total", 0LL));
    if (!baseline_ && total > 0) baseline_ = std::make_pair(now, done);
    std::ostringstream line;
    line << "\r\033[K" << model_ << "  " << report.value("status", std::string()) << "  ";
    if (percent.is_null()) {
      const int position = static_cast<int>(ticks_++ % BAR_WIDTH);
      line << " --%  [" << std::string(position, ' ') << "<=>" << std::string(BAR_WIDTH - position, ' ') << "]";
    } else {
      const double value = percent.get<double>();
      const int filled = static_cast<int>(value / 100.0 * BAR_WIDTH);
      line << std::fixed << std::setprecision(1) << std::setw(5) << value << "%  [" << std::string(filled, '#')
           << std::string(BAR_WIDTH - filled, '-') << "]  " << byte_text(done) << " / " << byte_text(total);
      const double elapsed = baseline_ ? std::chrono::duration<double>(now - baseline_->first).count() : 0;
      const double speed = elapsed > 0.5 ? (done - baseline_->second) / elapsed : 0;
      if (speed > 0) line << "  " << byte_text(speed) << "/s  " << duration_text((total - done) / speed) << " left";
    }
    std::cerr << line.str() << std::flush;
  }
  void end() { std::cerr << "\n"; }

 private:
  std::string model_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, double>> baseline_;
  unsigned long ticks_ = 0;
};

int list_models(bool as_json) {
  const ModelManager manager = model_manager(load_settings());
  const auto installed = manager.list_installed();
  std::set<std::string> loaded;
  try {
    for (const Json& entry : manager.running()) loaded.insert(entry.value("name", entry.value("model", std::string())));
  } catch (const std::exception&) {
  }
  if (as_json) {
    std::cout << json::dump_indented(Json(installed), 2) << "\n";
    return 0;
  }
  std::cout << std::left << std::setw(36) << "name" << std::setw(12) << "size" << std::setw(28) << "modified"
            << "loaded\n";
  for (const Json& model : installed) {
    const std::string name = model["name"];
    std::cout << std::left << std::setw(36) << name << std::setw(12)
              << byte_text(static_cast<double>(model["size"].get<long long>())) << std::setw(28)
              << model["modified_at"].get<std::string>() << (loaded.count(name) ? "yes" : "") << "\n";
  }
  return 0;
}

int show_model(const std::string& name) {
  std::cout << json::dump_indented(model_manager(load_settings()).show(name), 2) << "\n";
  return 0;
}

bool in_catalog(const std::string& name) {
  try {
    const ModelCatalog catalog;
    for (const ModelDescriptor& model : catalog.models()) {
      if (is_same_model(model.id, name)) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

int pull_model(const std::string& name, bool as_json) {
  const Settings settings = load_settings();
  if (is_valid_model_name(name) && !in_catalog(name)) {
    std::cerr << "Note: " << name << " is not in the packaged catalog; pulling it as named.\n";
  }
  const bool draw = !as_json && console::error_is_terminal();
  ProgressLine line(name);
  const ProgressHandler progress = [&](const Json& report) {
    if (draw) {
      line.draw(report);
    } else {
      std::cout << json::dump(report) << std::endl;
    }
  };
  return run_interruptible([&](std::stop_token stop) {
    Json result;
    try {
      result = model_manager(settings).pull(name, progress, stop);
    } catch (const std::exception&) {
      if (draw) line.end();
      throw;
    }
    if (draw) {
      line.end();
      std::cerr << name << " is ready.\n";
    } else {
      std::cout << json::dump(result) << std::endl;
    }
    return 0;
  });
}

// Asks "Remove NAME? [y/N]" on the terminal; without one it declines.
bool confirm_removal(const std::string& name) {
  if (!console::input_is_terminal()) {
    std::cerr << "Not removed: no terminal to confirm on; pass --yes to remove " << name << ".\n";
    return false;
  }
  std::cerr << "Remove " << name << " from the local Ollama server? [y/N] " << std::flush;
  const auto answer = console::read_line();
  const std::string word = text::to_lower(text::trim(answer.value_or("")));
  if (word == "y" || word == "yes") return true;
  std::cerr << "Not removed.\n";
  return false;
}

int remove_model(const std::string& name, bool yes) {
  const ModelManager manager = model_manager(load_settings());
  if (!is_valid_model_name(name)) manager.remove(name);  // the manager's own refusal
  if (!yes && !confirm_removal(name)) return 1;
  manager.remove(name);
  std::cout << "Removed " << name << ".\n";
  return 0;
}

int bench_model(const std::string& name) {
  const Settings settings = load_settings();
  return run_interruptible([&](std::stop_token stop) {
    const HardwareProfile profile = HardwareInspector(fs::nearest_existing_directory(settings.project_root)).inspect();
    const auto progress = [](const Json& report) {
      std::cerr << std::setw(3) << report["percent"].get<double>() << "%  " << report["stage"].get<std::string>()
                << "  " << report["status"].get<std::string>() << "\n";
    };
    const BenchmarkObservation observed =
        model_manager(settings).benchmark(name, hardware_class_key(profile), progress, stop);
    const Json row = ModelBenchmarkStore(model_benchmarks_path(settings.project_root)).record(observed);
    std::cout << json::dump_indented(row, 2) << "\n";
    return 0;
  });
}

// Runs a command that fails with a message and status 1.
int reporting_failures(const std::function<int()>& command) {
  try {
    return command();
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
}

}  // namespace

namespace {

void add_manager_commands(CLI::App& models) {
  auto name = std::make_shared<std::string>();
  auto as_json = std::make_shared<bool>(false);
  auto yes = std::make_shared<bool>(false);
  auto* list = models.add_subcommand("list", "The models installed on the local Ollama server");
  list->add_flag("--json", *as_json, "Print the list as JSON");
  list->callback([as_json] { exit_code() = reporting_failures([&] { return list_models(*as_json); }); });
  auto* show = models.add_subcommand("show", "A model's details as the server gives them");
  show->add_option("NAME", *name, "Model name")->required();
  show->callback([name] { exit_code() = reporting_failures([&] { return show_model(*name); }); });
  auto* pull = models.add_subcommand("pull", "Download a model, with progress; Ctrl-C cancels and it resumes later");
  pull->add_option("NAME", *name, "Model name")->required();
  pull->add_flag("--json", *as_json, "Print progress as JSON lines");
  pull->callback([name, as_json] { exit_code() = reporting_failures([&] { return pull_model(*name, *as_json); }); });
  auto* remove = models.add_subcommand("remove", "Delete a model from the local Ollama server");
  remove->add_option("NAME", *name, "Model name")->required();
  remove->add_flag("--yes", *yes, "Do not ask for confirmation");
  remove->callback([name, yes] { exit_code() = reporting_failures([&] { return remove_model(*name, *yes); }); });
  auto* bench = models.add_subcommand("bench", "Measure a model's speed and probe tools and JSON output; stores the result");
  bench->add_option("NAME", *name, "Model name")->required();
  bench->callback([name] { exit_code() = reporting_failures([&] { return bench_model(*name); }); });
}

}  // namespace

void add_models_commands(CLI::App& app) {
  auto* models = app.add_subcommand("models", "Local models: the catalog ranked for this machine, and the models of the local Ollama server");
  models->require_subcommand(1);
  auto options = std::make_shared<RecommendOptions>();
  auto* command = models->add_subcommand("recommend", "Rank the packaged model catalog for this machine");
  command->add_option("--task", options->task, "coding, research, reasoning or general")
      ->check(CLI::IsMember({"coding", "research", "reasoning", "general"}));
  command->add_flag("--json", options->as_json, "Print the full recommendation rows as JSON");
  command->callback([options] { exit_code() = recommend(*options); });
  add_manager_commands(*models);
}

}  // namespace zorvik::cli
