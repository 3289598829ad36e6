// The local Ollama server that the desktop starts when none answers: at most
// one `ollama serve` of ours at a time, and only that one is ended at
// shutdown (a server that was running before is left alone).
//
// The server outlives a program that crashes, so the one we start is also
// recorded on disk (its id and start time, under the home's data folder);
// the next launcher on that home ends it when it still runs, and so does
// stop(). The start time makes sure that a later process given the same id
// is never taken for it.
//
// Thread-safety: every member may be called from any thread; ensure() and
// stop() are serialised by one mutex.
#pragma once

#include <atomic>
#include <filesystem>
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
  // `record`: the file that names the server we started; empty: none kept.
  // A server a previous launcher recorded there and left running is ended
  // here.
  OllamaLauncher(std::string probe_url, OllamaStartLimits limits, std::filesystem::path record = {});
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

  // Ends the server this object started (or the recorded one), if it still
  // runs; no start after.
  void stop();

  // The process id of our server while we hold it (for tests and reports).
  long started_process_id() const;

 private:
  void write_record(long id) const;
  void end_recorded() const;

  const std::string probe_url_;
  const OllamaStartLimits limits_;
  const std::filesystem::path record_;
  mutable std::mutex mutex_;
  std::unique_ptr<process::BackgroundProcess> started_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace zorvik
