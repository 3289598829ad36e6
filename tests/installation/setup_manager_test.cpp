#include "zorvik/installation/setup_manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "fakes/fake_model_server.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/persistence/localization.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/process.hpp"
#include "zorvik/platform/system_info.hpp"
#include "installation_test_paths.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::ScriptedReply;
using testing::TempDir;
using testing::TempHome;

bool alive(long pid) {
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  return !(stat >> id >> name >> state) || state != "Z";
}

bool gone_soon(long pid) {
  for (int attempt = 0; attempt < 300 && alive(pid); ++attempt) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

std::optional<long> wait_for_pid(const stdfs::path& file) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (const auto text = fs::try_read_file(file); text && !text->empty() && text->back() == '\n') {
      return std::stol(*text);
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// A scripted program; it finds other programs only by absolute path, since
// the search path holds nothing but the fixture's folder.
void write_program(const stdfs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  stdfs::permissions(path, stdfs::perms::owner_all);
}

std::vector<int> percents(const std::vector<Json>& reports) {
  std::vector<int> values;
  for (const auto& report : reports) values.push_back(report["percent"].get<int>());
  return values;
}

const Json& component_of(const Json& status, const std::string& id) {
  for (const auto& record : status["components"]) {
    if (record["id"] == id) return record;
  }
  throw std::runtime_error("no component " + id);
}

class SetupManagerTest : public ::testing::Test {
 protected:
  SetupManagerTest() {
    home_.set_env("PATH", bin_.path().string());
    settings_.project_root = home_.path();
    settings_.identity.language = "en";
    settings_.models.ollama_url = server_.url() + "/";
    settings_.models.local_model = "qwen3.5:9b";
    server_.set_models({});
    platform_.system = os::HostSystem::Windows;
    platform_.registry = os::empty_registry();
    platform_.registry.subkey_values = [](os::RegistryHive, const std::string&, const std::string&) {
      return std::vector<std::string>{"Microsoft Edge", "Microsoft Edge WebView2 Runtime"};
    };
    platform_.refresh_search_path = [this] { ++refreshes_; };
    limits_.version_command = 1s;
    limits_.server_check = 500ms;
    limits_.model_list = 500ms;
    limits_.install = 10s;
    limits_.download = 10s;
    limits_.terminate_grace = 1s;
    limits_.poll = 20ms;
    limits_.server_start_attempts = 3;
    limits_.server_start_interval = 20ms;
  }

  SetupManager manager() const { return SetupManager(settings_, platform_, limits_); }
  stdfs::path bin(const std::string& name) const { return bin_.path() / name; }
  stdfs::path work(const std::string& name) const { return work_.path() / name; }

  // A program that prints a version; `ollama` also "downloads" on pull.
  void install_program(const std::string& name) {
    if (name == "ollama") {
      write_program(bin("ollama"), "if [ \"$1\" = pull ]; then echo pulling 10%; printf 'pulling 50%%\\r'; "
                                   "echo 'pulling 100%'; echo success; exit 0; fi\necho 'ollama version is 0.9.0'");
      return;
    }
    write_program(bin(name), "echo '" + name + " version 1.0'");
  }

  // winget that installs the packages it is asked for by writing their
  // programs into the search path, and fails for those in `failing`.
  void scripted_winget(const std::string& failing = "none") {
    const std::string ollama_script = bin("ollama").string();
    write_program(bin("winget"),
                  "echo \"$@\" >> '" + work("winget.log").string() + "'\n"
                  "case \"$3\" in\n"
                  "  " + failing + ") echo 'Installer failed'; exit 1 ;;\n"
                  "  Git.Git) printf '#!/bin/sh\\necho git version 2.47\\n' > '" + bin("git").string() + "' ;;\n"
                  "  Ollama.Ollama) printf '#!/bin/sh\\nif [ \"$1\" = pull ]; then echo pulling 50%%; exit 0; fi\\n"
                  "echo ollama 0.9\\n' > '" + ollama_script + "' ;;\n"
                  "  OpenJS.NodeJS.LTS) printf '#!/bin/sh\\necho v22\\n' > '" + bin("node").string() + "' ;;\n"
                  "esac\n"
                  "/bin/chmod +x '" + bin_.path().string() + "'/* 2>/dev/null\n"
                  "echo 'Successfully installed'");
  }

  Json run_install(bool include_optional = false, std::stop_token cancel = {}) {
    return manager().auto_install(
        include_optional,
        [this](const Json& report) {
          reports_.push_back(report);
          // The model "arrives" on the server once its download ran.
          if (report["stage"] == "verify" && downloads_land_) server_.set_models({"qwen3.5:9b"});
        },
        cancel);
  }

  TempHome home_;
  TempDir bin_;
  TempDir work_;
  FakeModelServer server_;
  Settings settings_;
  SetupPlatform platform_;
  SetupLimits limits_;
  std::vector<Json> reports_;
  int refreshes_ = 0;
  bool downloads_land_ = true;
};

TEST_F(SetupManagerTest, InspectReportsTheMachineAsItIs) {
  install_program("git");
  server_.set_models({"llama3.2:3b"});
  platform_.system = os::host_system();
  platform_.executable = bin("zorvik");

  const Json status = manager().inspect();
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"first_run", "ready", "platform", "frozen", "winget", "components",
                                             "completed_at"}));
  const auto identity = os::system_identity();
  EXPECT_EQ(status["platform"], identity.name + " " + identity.release + " (" + identity.architecture + ")");
  EXPECT_TRUE(status["first_run"].get<bool>());
  EXPECT_FALSE(status["ready"].get<bool>());
  EXPECT_FALSE(status["frozen"].get<bool>());
  EXPECT_FALSE(status["winget"].get<bool>());
  EXPECT_TRUE(status["completed_at"].is_null());

  std::vector<std::string> ids;
  for (const auto& record : status["components"]) ids.push_back(record["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"runtime", "git", "ollama", "webview2", "node", "model"}));
  std::vector<std::string> members;
  for (const auto& [key, value] : status["components"][0].items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"id", "label", "label_key", "label_values", "required", "installed",
                                                "detail", "detail_key", "detail_values", "installer", "description",
                                                "description_key", "why", "why_key", "estimate", "estimate_key",
                                                "automatic"}));

  const Json& git = component_of(status, "git");
  EXPECT_TRUE(git["installed"].get<bool>());
  EXPECT_EQ(git["detail"], "git version 1.0");
  EXPECT_TRUE(git["detail_key"].is_null());
  EXPECT_EQ(git["installer"], "Git.Git");
  EXPECT_EQ(git["why"], translate("setup.component.git.why", "en"));
  const Json& ollama = component_of(status, "ollama");
  EXPECT_FALSE(ollama["installed"].get<bool>());
  const std::string missing =
      os::host_system() == os::HostSystem::Linux ? "setup.component.ollama.get_linux" : "setup.component.not_found";
  EXPECT_EQ(ollama["detail_key"], missing);
  EXPECT_EQ(ollama["detail"], translate(missing, "en"));
  // Off Windows the window's runtime is part of the system.
  EXPECT_TRUE(component_of(status, "webview2")["installed"].get<bool>());
  const Json& node = component_of(status, "node");
  EXPECT_FALSE(node["required"].get<bool>());
  const Json& model = component_of(status, "model");
  EXPECT_EQ(model["label"], "Default model qwen3.5:9b");
  EXPECT_EQ(model["label_values"], Json::object({{"model", "qwen3.5:9b"}}));
  EXPECT_EQ(model["detail_key"], "setup.component.model.not_downloaded");
  EXPECT_TRUE(model["installer"].is_null());
  EXPECT_TRUE(model["automatic"].get<bool>());
  EXPECT_FALSE(component_of(status, "runtime")["automatic"].get<bool>());
}

TEST_F(SetupManagerTest, OnWindowsTheWebView2RuntimeIsLookedUpInTheRegistry) {
  std::vector<std::string> asked;
  std::string listed_under;
  platform_.registry.subkey_values = [&](os::RegistryHive hive, const std::string& key, const std::string& name) {
    EXPECT_EQ(name, "name");
    const std::string where = (hive == os::RegistryHive::LocalMachine ? "HKLM\\" : "HKCU\\") + key;
    asked.push_back(where);
    return where == listed_under ? std::vector<std::string>{"Microsoft EdgeWebView2"}
                                 : std::vector<std::string>{"Microsoft Edge"};
  };
  EXPECT_FALSE(component_of(manager().inspect(), "webview2")["installed"].get<bool>());
  EXPECT_EQ(asked, (std::vector<std::string>{"HKLM\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients",
                                             "HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients",
                                             "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients"}));
  asked.clear();
  listed_under = "HKCU\\SOFTWARE\\Microsoft\\EdgeUpdate\\Clients";
  const Json webview2 = component_of(manager().inspect(), "webview2");
  EXPECT_TRUE(webview2["installed"].get<bool>());
  EXPECT_EQ(webview2["detail_key"], "setup.component.webview2.detail");
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(SetupManagerTest, VersionCommandsThatMisbehaveStillCountAsInstalled) {
  limits_.version_command = 300ms;
  struct Row {
    std::string body;
    Json detail;
    std::string detail_key;
  };
  const std::string long_line(150, 'v');
  const Row rows[] = {
      {"exit 0", nullptr, "setup.component.installed"},
      {"echo 'broken' >&2; exit 3", nullptr, "setup.component.installed"},
      {"exec /bin/sleep 10", nullptr, "setup.component.installed"},
      {"echo '  git 2 on stderr  ' >&2", "git 2 on stderr", ""},
      {"printf '\\n\\n  first  \\nsecond\\n'", "first", ""},
      {"echo " + long_line, long_line.substr(0, 120), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    write_program(bin("git"), row.body);
    const Json git = component_of(manager().inspect(), "git");
    EXPECT_TRUE(git["installed"].get<bool>());
    if (row.detail_key.empty()) {
      EXPECT_EQ(git["detail"], row.detail);
      EXPECT_TRUE(git["detail_key"].is_null());
    } else {
      EXPECT_EQ(git["detail_key"], row.detail_key);
    }
  }
}

// A whole answer sent one character every 80 ms: never idle for long, but
// far past the checks' limits (500 ms in these tests) as a whole.
ScriptedReply trickled(const std::string& body) {
  ScriptedReply reply;
  for (const char c : body) reply.chunks.emplace_back(1, c);
  reply.delay_between = 80ms;
  return reply;
}

TEST_F(SetupManagerTest, AnOllamaThatFailsIsOfflineOrListsNothing) {
  struct Row {
    std::string name;
    std::function<void()> script;
    std::string detail_key;
  };
  const Row rows[] = {
      {"version answers 500", [this] { server_.enqueue("/api/version", ScriptedReply::body(500, "{}")); },
       "setup.component.model.ollama_offline"},
      {"version answers slowly",
       [this] {
         auto slow = ScriptedReply::body(200, R"({"version":"1"})");
         slow.delay_before = 1500ms;
         server_.enqueue("/api/version", slow);
       },
       "setup.component.model.ollama_offline"},
      {"version trickles past the check's limit",
       [this] { server_.enqueue("/api/version", trickled(R"({"version":"1"})")); },
       "setup.component.model.ollama_offline"},
      {"tags trickle past the list's limit",
       [this] { server_.enqueue("/api/tags", trickled(R"({"models":[{"name":"qwen3.5:9b"}]})")); },
       "setup.component.model.not_downloaded"},
      {"tags are broken", [this] { server_.enqueue("/api/tags", ScriptedReply::body(200, "{\"models\": [")); },
       "setup.component.model.not_downloaded"},
      {"tags answer 500", [this] { server_.enqueue("/api/tags", ScriptedReply::body(500, "{}")); },
       "setup.component.model.not_downloaded"},
      {"tags hold odd entries",
       [this] { server_.enqueue("/api/tags", ScriptedReply::body(200, R"({"models": [1, {"name": 2}, {}]})")); },
       "setup.component.model.not_downloaded"},
      {"tags list the model", [this] { server_.set_models({"qwen3.5:9b-q4", "qwen3.5:9b"}); },
       "setup.component.model.ready"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.script();
    const Json model = component_of(manager().inspect(), "model");
    EXPECT_EQ(model["detail_key"], row.detail_key);
    EXPECT_EQ(model["installed"].get<bool>(), row.detail_key == "setup.component.model.ready");
  }
  settings_.models.ollama_url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  EXPECT_EQ(component_of(manager().inspect(), "model")["detail_key"], "setup.component.model.ollama_offline");
}

TEST_F(SetupManagerTest, AStateFileWithoutACompletionMeansFirstRunAndIsLeftAlone) {
  for (const std::string content : {"", "{not json", "{}", "{\"completed_at\": \"\"}", "[1]", "{\"completed_at\": 5}"}) {
    SCOPED_TRACE(content);
    const auto path = home_.write("data/setup-state.json", content);
    const Json status = manager().inspect();
    EXPECT_TRUE(status["first_run"].get<bool>());
    EXPECT_TRUE(status["completed_at"].is_null());
    EXPECT_EQ(fs::read_file(path), content);
  }
  home_.write("data/setup-state.json", R"({"completed_at": "2026-01-02T03:04:05+00:00", "version": 1})");
  const Json status = manager().inspect();
  EXPECT_FALSE(status["first_run"].get<bool>());
  EXPECT_EQ(status["completed_at"], "2026-01-02T03:04:05+00:00");
}

TEST_F(SetupManagerTest, MarkCompleteWritesTheStateOnlyWhenReady) {
  install_program("git");
  SetupManager setup = manager();
  EXPECT_FALSE(setup.mark_complete_if_ready()["ready"].get<bool>());
  EXPECT_FALSE(stdfs::exists(setup.state_path()));

  install_program("ollama");
  server_.set_models({"qwen3.5:9b"});
  const Json status = setup.mark_complete_if_ready();
  EXPECT_TRUE(status["ready"].get<bool>());
  EXPECT_FALSE(status["first_run"].get<bool>());
  EXPECT_EQ(setup.state_path(), home_.path() / "data" / "setup-state.json");
  const std::string text = fs::read_file(setup.state_path());
  const Json state = json::parse(text);
  EXPECT_EQ(state["version"], 1);
  EXPECT_EQ(state["completed_at"], status["completed_at"]);
  EXPECT_TRUE(text.starts_with("{\n  \"completed_at\": "));
  EXPECT_TRUE(text.ends_with("}\n"));

  // Once set up, a component that disappears makes the setup not ready
  // again, but it is no first run.
  stdfs::remove(bin("git"));
  const Json later = setup.inspect();
  EXPECT_FALSE(later["ready"].get<bool>());
  EXPECT_FALSE(later["first_run"].get<bool>());
}

TEST_F(SetupManagerTest, AMissingProgramSaysHowToGetItOnThisSystem) {
  // Linux: the system's package manager, or Ollama's own page; nothing is
  // downloaded or run. Elsewhere off Windows: just "not found".
  const struct {
    os::HostSystem system;
    std::string git, ollama, node;
  } cases[] = {
      {os::HostSystem::Linux, "setup.component.git.get_linux", "setup.component.ollama.get_linux",
       "setup.component.node.get_linux"},
      {os::HostSystem::Windows, "setup.component.not_found", "setup.component.not_found", "setup.component.not_found"},
      {os::HostSystem::MacOS, "setup.component.not_found", "setup.component.not_found", "setup.component.not_found"},
  };
  for (const auto& expected : cases) {
    platform_.system = expected.system;
    const Json status = manager().inspect();
    EXPECT_EQ(component_of(status, "git")["detail_key"], expected.git);
    EXPECT_EQ(component_of(status, "ollama")["detail_key"], expected.ollama);
    EXPECT_EQ(component_of(status, "node")["detail_key"], expected.node);
  }
  settings_.identity.language = "ar";
  platform_.system = os::HostSystem::Linux;
  const Json ollama = component_of(manager().inspect(), "ollama");
  EXPECT_EQ(ollama["detail"], translate("setup.component.ollama.get_linux", "ar"));
  EXPECT_NE(ollama["detail"].get<std::string>().find("https://ollama.com/download/linux"), std::string::npos);
  EXPECT_NE(translate("setup.component.git.get_linux", "en").find("sudo apt install git"), std::string::npos);
}

TEST_F(SetupManagerTest, OffWindowsOrWithoutWingetNothingIsStartedOrWritten) {
  scripted_winget();
  platform_.system = os::HostSystem::Linux;
  Json result = run_install();
  EXPECT_EQ(result["error_key"], "setup.backend.linux_manual");
  EXPECT_EQ(result["error"], translate("setup.backend.linux_manual", "en"));
  EXPECT_FALSE(result["ok"].get<bool>());
  EXPECT_TRUE(result["status"]["winget"].get<bool>());
  EXPECT_EQ(component_of(result["status"], "ollama")["detail_key"], "setup.component.ollama.get_linux");
  EXPECT_FALSE(result.contains("results"));
  EXPECT_EQ(percents(reports_), std::vector<int>{3});
  EXPECT_FALSE(stdfs::exists(work("winget.log")));

  reports_.clear();
  platform_.system = os::HostSystem::MacOS;
  result = run_install();
  EXPECT_EQ(result["error_key"], "setup.backend.windows_only");
  EXPECT_EQ(percents(reports_), std::vector<int>{3});

  stdfs::remove(bin("winget"));
  platform_.system = os::HostSystem::Windows;
  result = run_install();
  EXPECT_EQ(result["error_key"], "setup.backend.winget_missing");
  EXPECT_FALSE(stdfs::exists(work("winget.log")));
  EXPECT_FALSE(stdfs::exists(home_.path() / "data" / "setup-state.json"));
  EXPECT_EQ(refreshes_, 0);
}

TEST_F(SetupManagerTest, TwoInstallationsAndADownloadReportInOrder) {
  scripted_winget();
  const Json result = run_install();

  EXPECT_EQ(percents(reports_), (std::vector<int>{3, 8, 22, 22, 36, 70, 74, 84, 96, 100}));
  EXPECT_EQ(reports_[1]["message"], "Installing Git…");
  EXPECT_EQ(reports_[1]["detail_key"], "setup.backend.official_source");
  EXPECT_EQ(reports_[1]["component"], "git");
  EXPECT_EQ(reports_[2]["message_key"], "setup.backend.install_completed");
  EXPECT_EQ(reports_[2]["state"], "completed");
  EXPECT_EQ(reports_[2]["detail"], "Successfully installed");
  EXPECT_EQ(reports_[4]["component"], "ollama");
  EXPECT_EQ(reports_[5]["stage"], "service");
  EXPECT_EQ(reports_[6]["message"], "Downloading the model qwen3.5:9b…");
  const Json& line = reports_[7];
  std::vector<std::string> members;
  for (const auto& [key, value] : line.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"stage", "percent", "message", "at", "message_key", "message_values",
                                                "component", "detail"}));
  EXPECT_EQ(line["message"], "Downloading the model: 50%");
  EXPECT_EQ(line["detail"], "pulling 50%");
  EXPECT_EQ(reports_.back()["message_key"], "setup.backend.ready");
  EXPECT_EQ(reports_.back()["state"], "completed");

  EXPECT_TRUE(result["ok"].get<bool>());
  EXPECT_TRUE(result["error"].is_null());
  ASSERT_EQ(result["results"].size(), 3u);
  EXPECT_EQ(result["results"][0], Json::object({{"id", "git"}, {"ok", true}, {"code", 0},
                                                {"output", "Successfully installed"}}));
  EXPECT_EQ(result["results"][2]["id"], "model");
  EXPECT_TRUE(result["results"][2]["ok"].get<bool>());
  EXPECT_FALSE(result["status"]["first_run"].get<bool>());
  EXPECT_TRUE(stdfs::exists(home_.path() / "data" / "setup-state.json"));
  EXPECT_EQ(refreshes_, 1);
  // Node.js is optional: neither installed nor counted.
  const std::string log = fs::read_file(work("winget.log"));
  EXPECT_EQ(log,
            "install --id Git.Git --exact --silent --accept-package-agreements --accept-source-agreements "
            "--disable-interactivity --no-upgrade\n"
            "install --id Ollama.Ollama --exact --silent --accept-package-agreements --accept-source-agreements "
            "--disable-interactivity --no-upgrade\n");
}

TEST_F(SetupManagerTest, NothingMissingInstallsNothingAndRecordsTheSetup) {
  for (const char* name : {"git", "ollama", "node"}) install_program(name);
  scripted_winget();
  server_.set_models({"qwen3.5:9b"});
  const Json result = run_install(true);
  EXPECT_EQ(percents(reports_), (std::vector<int>{3, 70, 96, 100}));
  EXPECT_TRUE(result["ok"].get<bool>());
  EXPECT_TRUE(result["results"].empty());
  EXPECT_FALSE(stdfs::exists(work("winget.log")));
  EXPECT_TRUE(stdfs::exists(home_.path() / "data" / "setup-state.json"));
}

TEST_F(SetupManagerTest, AFailedInstallationDoesNotStopTheRun) {
  install_program("ollama");
  scripted_winget("Git.Git");
  const Json result = run_install(true);
  // git fails, node installs: total 4 with both counted.
  EXPECT_EQ(percents(reports_), (std::vector<int>{3, 8, 22, 22, 36, 70, 74, 76, 84, 95, 96, 100}));
  EXPECT_EQ(reports_[2]["message"], "Could not install Git.");
  EXPECT_EQ(reports_[2]["state"], "failed");
  EXPECT_EQ(reports_[2]["detail"], "Installer failed");
  EXPECT_EQ(reports_[4]["component"], "node");
  EXPECT_EQ(reports_[4]["state"], "completed");
  EXPECT_EQ(result["results"][0], Json::object({{"id", "git"}, {"ok", false}, {"code", 1},
                                                {"output", "Installer failed"}}));
  EXPECT_FALSE(result["ok"].get<bool>());
  EXPECT_EQ(result["error_key"], "setup.backend.manual_action_needed");
  EXPECT_EQ(result["error"], translate("setup.backend.manual_action_needed", "en"));
  EXPECT_EQ(reports_.back()["message_key"], "setup.backend.attention_needed");
  EXPECT_EQ(reports_.back()["state"], "failed");
  EXPECT_FALSE(stdfs::exists(home_.path() / "data" / "setup-state.json"));
}

TEST_F(SetupManagerTest, AModelNameWithABlankIsRefusedWithoutAProgram) {
  for (const char* name : {"git", "node"}) install_program(name);
  write_program(bin("ollama"), "echo \"$@\" >> '" + work("ollama.log").string() + "'; echo ollama 1");
  scripted_winget();
  settings_.models.local_model = "qwen 3";
  const Json result = run_install();
  ASSERT_EQ(result["results"].size(), 1u);
  EXPECT_EQ(result["results"][0], Json::object({{"id", "model"}, {"ok", false},
                                                {"error", translate("setup.backend.invalid_model", "en")},
                                                {"error_key", "setup.backend.invalid_model"}}));
  // Only the version checks ran.
  const std::string log = fs::read_file(work("ollama.log"));
  EXPECT_EQ(log.find("pull"), std::string::npos);
  EXPECT_FALSE(result["ok"].get<bool>());
}

TEST_F(SetupManagerTest, AnOfflineOllamaThatCannotStartNeedsManualAction) {
  for (const char* name : {"git", "ollama", "node"}) install_program(name);
  scripted_winget();
  settings_.models.ollama_url = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  downloads_land_ = false;
  const Json result = run_install();
  EXPECT_EQ(component_of(result["status"], "model")["detail_key"], "setup.component.model.ollama_offline");
  EXPECT_EQ(result["error_key"], "setup.backend.manual_action_needed");
}

TEST_F(SetupManagerTest, CancelStopsTheRunningProgramAndEverythingAfter) {
  write_program(bin("winget"), "echo $$ > '" + work("winget.pid").string() + "'\nexec /bin/sleep 30");
  std::stop_source cancel;
  std::jthread canceller([&] {
    if (wait_for_pid(work("winget.pid"))) cancel.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(run_install(false, cancel.get_token()), SetupCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  const auto pid = wait_for_pid(work("winget.pid"));
  ASSERT_TRUE(pid);
  EXPECT_TRUE(gone_soon(*pid));
  EXPECT_EQ(percents(reports_), (std::vector<int>{3, 8}));
  EXPECT_FALSE(stdfs::exists(home_.path() / "data" / "setup-state.json"));

  try {
    manager().auto_install(false, {}, cancel.get_token());
    FAIL() << "a set flag cancels at the first check";
  } catch (const SetupCancelled& error) {
    EXPECT_EQ(std::string(error.what()), translate("setup.backend.cancelled", "en"));
    EXPECT_EQ(error.type_name(), "SetupCancelled");
  }
}

TEST_F(SetupManagerTest, AProgramPastItsLimitIsKilledAndRecorded) {
  limits_.install = 500ms;
  install_program("ollama");
  server_.set_models({"qwen3.5:9b"});
  write_program(bin("winget"), "echo $$ > '" + work("winget.pid").string() + "'\necho starting\nexec /bin/sleep 30");
  const Json result = run_install();
  ASSERT_EQ(result["results"].size(), 1u);
  const Json& git = result["results"][0];
  EXPECT_EQ(git["id"], "git");
  EXPECT_FALSE(git["ok"].get<bool>());
  EXPECT_NE(git["error"].get<std::string>().find("timed out"), std::string::npos);
  EXPECT_FALSE(git.contains("code"));
  EXPECT_TRUE(gone_soon(*wait_for_pid(work("winget.pid"))));
  EXPECT_EQ(reports_[2]["state"], "failed");
  EXPECT_EQ(reports_[2]["detail"], git["error"]);
}

TEST_F(SetupManagerTest, StartsOllamaWhenItIsOffAndThenTheSetupIsReady) {
  const int port = testing::unused_loopback_port();
  settings_.models.ollama_url = "http://127.0.0.1:" + std::to_string(port);
  limits_.server_start_attempts = 100;
  install_program("git");
  write_program(bin("ollama"), "if [ \"$1\" = serve ]; then echo $$ > '" + work("serve.pid").string() +
                                   "'; exec '" + FAKE_MODEL_SERVER + "' --port " + std::to_string(port) +
                                   "; fi\necho ollama 0.9");
  SetupManager setup = manager();
  EXPECT_FALSE(setup.inspect()["ready"].get<bool>());
  setup.start_ollama_if_needed();
  const auto pid = wait_for_pid(work("serve.pid"));
  ASSERT_TRUE(pid);
  const Json status = setup.mark_complete_if_ready();
  ::kill(static_cast<pid_t>(*pid), SIGTERM);
  EXPECT_TRUE(status["ready"].get<bool>());
  EXPECT_EQ(component_of(status, "model")["detail_key"], "setup.component.model.ready");
  EXPECT_TRUE(gone_soon(*pid));
}

TEST(ProgramOutputTest, LinesEndAtLineFeedsCarriageReturnsOrBoth) {
  std::vector<std::string> lines;
  const auto output = run_program_output({"/bin/sh", "-c", "printf 'a\\r\\nb\\rc\\n\\nd'"}, 5s,
                                         [&lines](const std::string& line) { lines.push_back(line); }, {},
                                         SetupLimits{}, "cancelled");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));
  EXPECT_EQ(output.output, "a\nb\nc\n\nd\n");
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_THROW(run_program_output({"zorvik-no-such-program"}, 5s, {}, {}, SetupLimits{}, "x"),
               process::ProcessStartError);
}

TEST(ProgramOutputTest, OutputHeldOpenByALeftoverProgramEndsAtTheLimit) {
  TempDir work;
  const auto pid_file = work.path() / "sleeper.pid";
  SetupLimits limits;
  limits.poll = 20ms;
  const auto started = std::chrono::steady_clock::now();
  const auto output = run_program_output(
      {"/bin/sh", "-c", "/bin/sleep 30 & echo $! > '" + pid_file.string() + "'; echo done; exit 0"}, 500ms, {}, {},
      limits, "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_FALSE(output.exit_code);
  EXPECT_EQ(output.output, "done\n");
  const auto pid = wait_for_pid(pid_file);
  ASSERT_TRUE(pid);
  EXPECT_TRUE(gone_soon(*pid));
}

}  // namespace
}  // namespace zorvik
