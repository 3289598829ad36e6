#include "zorvik/desktop/ollama_launcher.hpp"

#include <thread>

#include "zorvik/platform/background_process.hpp"
#include "zorvik/platform/http.hpp"

namespace zorvik {

OllamaLauncher::OllamaLauncher(std::string probe_url, OllamaStartLimits limits)
    : probe_url_(std::move(probe_url)), limits_(limits) {}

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
  if (!started_) return;
  if (!started_->poll_exit()) started_->stop(limits_.stop_grace);
  started_.reset();
}

long OllamaLauncher::started_process_id() const {
  std::lock_guard lock(mutex_);
  return started_ && !started_->poll_exit() ? started_->id() : 0;
}

}  // namespace zorvik
