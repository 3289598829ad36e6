// A desktop bridge over a fresh home: settings pointing at a fake model
// server (every other server address dead), a search path holding only the
// system's folders and, when a test asks, a fake `ollama` (no real one is
// ever started), a fixed resolver and a recording browser, and a page that
// records what reaches it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_model_server.hpp"
#include "fakes/fixed_resolver.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/desktop/desktop_api.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"

namespace zorvik::testing {

// Records approvals and events; answers approvals with `approve`.
class RecordingPage : public PageChannel {
 public:
  bool ask_approval(const Json& request) override {
    std::lock_guard lock(mutex_);
    approvals_.push_back(request);
    return approve;
  }
  // With `hold`, the question stays open until it is withdrawn.
  bool ask_approval_until(const Json& request, std::stop_token stop) override {
    if (!hold) return ask_approval(request);
    {
      std::lock_guard lock(mutex_);
      approvals_.push_back(request);
    }
    for (int waited = 0; waited < 1000 && !stop.stop_requested(); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void publish(const Json& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // The events of one type, in order.
  std::vector<Json> events_of(const std::string& type) const {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& event : events_) {
      if (event.value("type", "") == type) out.push_back(event);
    }
    return out;
  }
  // Waits until an event of that type arrived (at most 10 s).
  bool wait_for_event(const std::string& type) const {
    for (int waited = 0; waited < 1000; ++waited) {
      if (!events_of(type).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<Json> approvals() const {
    std::lock_guard lock(mutex_);
    return approvals_;
  }
  std::vector<Json> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::atomic<bool> approve{false};
  std::atomic<bool> hold{false};

 private:
  mutable std::mutex mutex_;
  std::vector<Json> approvals_;
  std::vector<Json> events_;
};

inline std::string dead_loopback_url() { return "http://127.0.0.1:" + std::to_string(unused_loopback_port()); }

class DesktopFixture : public ::testing::Test {
 protected:
  DesktopFixture() {
    std::filesystem::create_directories(bin_);
    home_.set_env("PATH", bin_.string() + ":/usr/bin:/bin");
    write_settings(Json::object());
    options_.page = &page_;
    options_.ollama_probe_url = model_.url() + "/api/version";
    options_.ollama_start.probe_timeout = std::chrono::milliseconds(300);
    options_.ollama_start.attempts = 10;
    options_.ollama_start.interval = std::chrono::milliseconds(50);
    options_.ollama_start.stop_grace = std::chrono::milliseconds(2000);
    options_.resolver = std::make_shared<FixedResolver>(std::map<std::string, std::vector<std::string>>{
        {"example.org", {"93.184.216.34"}},
        {"intranet.example", {"10.0.0.7"}},
        {"mixed.example", {"93.184.216.34", "192.168.1.2"}},
    });
    options_.open_browser = [this](const std::string& url) {
      std::lock_guard lock(opened_mutex_);
      opened_.push_back(url);
      return browser_accepts_;
    };
  }

  // config/zorvik.json: the fake for Ollama, dead addresses elsewhere, and
  // `models` members over those.
  void write_settings(const Json& models) {
    Json settings = Json::object();
    settings["schema_version"] = 14;
    settings["models"] = Json::object({{"ollama_url", model_.url()},
                                       {"llama_cpp_url", dead_loopback_url() + "/v1"},
                                       {"vllm_url", dead_loopback_url() + "/v1"},
                                       {"timeout_seconds", 10}});
    for (const auto& [key, value] : models.items()) settings["models"][key] = value;
    settings["policy"] = Json::object({{"read_roots", Json::array({home_.path().string()})},
                                       {"write_roots", Json::array({(home_.path() / "files").string()})}});
    home_.write("config/zorvik.json", json::dump_indented(settings, 2));
  }

  // A fake `ollama` on the search path: each `ollama serve` appends its
  // process id to a file, then waits without ever answering; any other
  // command fails at once.
  void install_fake_ollama() {
    const auto script = bin_ / "ollama";
    home_.write("bin/ollama", "#!/bin/sh\n[ \"$1\" = serve ] || exit 1\necho $$ >> '" + starts_file().string() +
                                  "'\nexec sleep 60\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  }
  std::filesystem::path starts_file() const { return home_.path() / "ollama-starts.txt"; }
  std::vector<long> ollama_starts() const {
    std::vector<long> ids;
    std::ifstream in(starts_file());
    for (long id; in >> id;) ids.push_back(id);
    return ids;
  }

  DesktopAPI& api() {
    if (!api_) api_ = std::make_unique<DesktopAPI>(options_);
    return *api_;
  }

  bool database_exists() const { return std::filesystem::exists(home_.path() / "data" / "zorvik.db"); }

  std::vector<std::string> opened() {
    std::lock_guard lock(opened_mutex_);
    return opened_;
  }

  TempHome home_;
  FakeModelServer model_;
  const std::filesystem::path bin_ = home_.path() / "bin";
  RecordingPage page_;
  DesktopOptions options_;
  std::unique_ptr<DesktopAPI> api_;
  std::mutex opened_mutex_;
  std::vector<std::string> opened_;
  bool browser_accepts_ = true;
};

}  // namespace zorvik::testing
