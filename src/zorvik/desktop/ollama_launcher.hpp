// The local Ollama server that the desktop starts when none answers: at most
// one `ollama serve` of ours at a time, and only that one is ended at
// shutdown (a server that was running before is left alone).
//
// Thread-safety: every member may be called from any thread; ensure() and
// stop() are serialised by one mutex.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "zorvik/desktop/desktop_api.hpp"

namespace zorvik {

namespace process {
class BackgroundProcess;
}

class OllamaLauncher {
 public:
  OllamaLauncher(std::string probe_url, OllamaStartLimits limits);
  ~OllamaLauncher();
  OllamaLauncher(const OllamaLauncher&) = delete;
  OllamaLauncher& operator=(const OllamaLauncher&) = delete;

  // True when the probe address answers with status 200 within the probe
  // time-out.
  bool online() const;

  // Online: true. Otherwise starts `ollama serve` (unless ours still runs)
  // and waits until it answers (true), it ends or the attempts run out
  // (false). False when it cannot be started or after stop(). Never throws.
  bool ensure();

  // Ends the server this object started, if it still runs; no start after.
  void stop();

  // The process id of our server while we hold it (for tests and reports).
  long started_process_id() const;

 private:
  const std::string probe_url_;
  const OllamaStartLimits limits_;
  mutable std::mutex mutex_;
  std::unique_ptr<process::BackgroundProcess> started_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace zorvik
