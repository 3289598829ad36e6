#include "zorvik/desktop/ollama_launcher.hpp"

#include <system_error>
#include <thread>

#include "zorvik/platform/background_process.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/http.hpp"
#include "zorvik/platform/instances.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {

OllamaLauncher::OllamaLauncher(std::string probe_url, OllamaStartLimits limits, std::filesystem::path record)
    : probe_url_(std::move(probe_url)), limits_(limits), record_(std::move(record)) {
  end_recorded();
}

// {"pid": ..., "started": ...}; a failure to write leaves the server
// unrecorded, as it was before records were kept.
void OllamaLauncher::write_record(long id) const {
  if (record_.empty()) return;
  const auto started = os::process_start_time(id);
  if (!started) return;
  try {
    std::filesystem::create_directories(record_.parent_path());
    fs::atomic_write_json(record_, Json{{"pid", id}, {"started", *started}});
  } catch (const std::exception&) {
  }
}

// Ends the recorded server when the process with its id is still the one
// that was started (same start time), then forgets it.
void OllamaLauncher::end_recorded() const {
  if (record_.empty()) return;
  const auto text = fs::try_read_file(record_);
  if (!text) return;
  const Json record = json::try_parse(*text).value_or(Json(nullptr));
  const Json id = record.is_object() ? record.value("pid", Json(nullptr)) : Json(nullptr);
  const Json started = record.is_object() ? record.value("started", Json(nullptr)) : Json(nullptr);
  if (id.is_number_unsigned() && started.is_number_unsigned()) {
    const long process_id = id.get<long>();
    if (os::process_start_time(process_id) == started.get<std::uint64_t>()) {
      os::end_process(process_id, limits_.stop_grace);
    }
  }
  std::error_code ignored;
  std::filesystem::remove(record_, ignored);
}

OllamaLauncher::~OllamaLauncher() { stop(); }

bool OllamaLauncher::online() const {
  http::Request request;
  request.url = probe_url_;
  const double seconds = static_cast<double>(limits_.probe_timeout.count()) / 1000.0;
  request.connect_timeout = seconds;
  request.read_timeout = seconds;
  request.total_timeout = seconds;
  try {
    return http::send(request).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

bool OllamaLauncher::ensure() {
  std::lock_guard lock(mutex_);
  if (online()) return true;
  if (stopped_) return false;
  // A second `ollama serve` while ours still runs would orphan the first:
  // wait for ours instead.
  if (!started_ || started_->poll_exit()) {
    try {
      started_ = process::BackgroundProcess::start({"ollama", "serve"});
    } catch (const std::exception&) {
      started_.reset();
      return false;
    }
    write_record(started_->id());
  }
  for (int attempt = 0; attempt < limits_.attempts; ++attempt) {
    if (online()) return true;
    if (started_->poll_exit() || stopping_) return false;
    std::this_thread::sleep_for(limits_.interval);
  }
  return false;
}

void OllamaLauncher::stop() {
  stopping_ = true;  // a start that is waiting gives up
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (started_ && !started_->poll_exit()) started_->stop(limits_.stop_grace);
  started_.reset();
  end_recorded();
}

long OllamaLauncher::started_process_id() const {
  std::lock_guard lock(mutex_);
  return started_ && !started_->poll_exit() ? started_->id() : 0;
}

}  // namespace zorvik
