#include "zorvik/core/config.hpp"
#include "zorvik/platform/os.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/temp_home.hpp"
#include "zorvik/core/app_paths.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;
using testing::TempHome;

class ConfigTest : public ::testing::Test {
 protected:
  void write_settings(const std::string& text) { home_.write("config/zorvik.json", text); }
  std::string load_error() {
    try {
      load_settings();
    } catch (const Error& error) {
      return error.what();
    }
    return "(loaded)";
  }
  TempHome home_;
};

TEST_F(ConfigTest, WithoutAFileThePackagedDefaultsApplyAndNothingIsWritten) {
  const Settings settings = load_settings();
  EXPECT_EQ(settings.schema_version, 14);
  EXPECT_EQ(settings.identity.owner, "Zelmor");
  EXPECT_EQ(settings.models.local_model, "qwen3.5:9b");
  EXPECT_EQ(settings.project_root, home_.path());
  EXPECT_EQ(settings.config_path, home_.path() / "config" / "zorvik.json");
  EXPECT_EQ(settings.memory.database, home_.path() / "data" / "zorvik.db");
  EXPECT_FALSE(stdfs::exists(home_.path() / "config"));
}

TEST_F(ConfigTest, ANamedFileThatIsMissingFailsWithoutCreatingIt) {
  const auto missing = home_.path() / "elsewhere" / "s.json";
  home_.set_env("ZORVIK_CONFIG", missing.string());
  EXPECT_EQ(load_error(), "ملف إعدادات زورفيك غير موجود: " + missing.string());
  EXPECT_THROW(load_settings(missing), FileNotFoundError);
  EXPECT_FALSE(stdfs::exists(missing.parent_path()));
}

TEST_F(ConfigTest, ARelativeNamedFileIsRecordedWhereItWasRead) {
  const stdfs::path before = stdfs::current_path();
  stdfs::create_directories(home_.path() / "work");
  fs::atomic_write(home_.path() / "work" / "mine.json", R"({"identity": {"owner": "Mine"}})");
  stdfs::current_path(home_.path() / "work");
  const stdfs::path work = stdfs::current_path();
  home_.set_env("ZORVIK_CONFIG", "mine.json");
  const Settings settings = load_settings();
  stdfs::current_path(before);
  EXPECT_EQ(settings.identity.owner, "Mine");
  EXPECT_EQ(settings.config_path, work / "mine.json");
}

TEST_F(ConfigTest, BadFilesFailWithAMessageNamingTheProblem) {
  struct Case {
    std::string file;
    std::string message_part;
  };
  const Case cases[] = {
      {"{not json", "parse error"},
      {"[]", "JSON object"},
      {R"({"models": {"max_tool_rounds": "many"}})", "models.max_tool_rounds: must be an integer"},
      {R"({"models": {"mode": "turbo"}})", "models.mode: must be one of"},
      {R"({"ui": {"chat_font_size": 40}})", "ui.chat_font_size: must be between 13 and 22 (got 40)"},
      {R"({"routing": {"hedge_delay_seconds": 0.05}})", "routing.hedge_delay_seconds: must be between 0.1 and 30"},
      {R"({"access": {"trusted_file_access_enabled": "yes"}})", "access.trusted_file_access_enabled"},
      {R"({"policy": {"read_roots": "C:\\"}})", "policy.read_roots: must be a list"},
      {R"({"identity": {"owner": "   "}})", "identity.owner: أدخل اسم المستخدم"},
      {R"({"mcp_servers": [{"transport": "http"}]})", "mcp_servers[0].name"},
      {R"({"mcp_servers": [{"name": "a", "env": ["X=1"]}]})", "mcp_servers[0].env: must be an object"},
      {R"({"mcp_servers": [{"name": "a", "env": {"X": 1}}]})", "mcp_servers[0].env.X: must be text"},
      {R"({"mcp_servers": [{"name": "a", "env": {"A=B": "1"}}]})", "mcp_servers[0].env: invalid variable name"},
      {R"({"mcp_servers": [{"name": "a", "timeout_seconds": "10"}]})", "mcp_servers[0].timeout_seconds: must be a"},
      {R"({"mcp_servers": [{"name": "a", "timeout_seconds": 0}]})", "mcp_servers[0].timeout_seconds: must be greater"},
      {R"({"schema_version": 15})", "إصدار الإعدادات أحدث من إصدار زورفيك المثبت"},
      {R"({"schema_version": 1e10})", "إصدار الإعدادات أحدث من إصدار زورفيك المثبت"},
      {R"({"schema_version": 3.5})", "schema_version: must be an integer"},
      {R"({"identity": {"owner": null}})", "identity.owner: أدخل اسم المستخدم"},
      {R"({"policy": {"max_read_bytes": 1e300}})", "policy.max_read_bytes: must be an integer between"},
      {R"({"policy": {"max_read_bytes": 18446744073709551615}})", "policy.max_read_bytes: must be an integer between"},
      // Refused at every version, not emptied while an older file migrates.
      {R"({"schema_version": 2, "models": "qwen3"})", "models: must be an object"},
      {R"({"schema_version": 14, "models": "qwen3"})", "models: must be an object"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.file);
    write_settings(row.file);
    const auto before = fs::read_file(home_.path() / "config" / "zorvik.json");
    EXPECT_NE(load_error().find(row.message_part), std::string::npos) << load_error();
    EXPECT_EQ(fs::read_file(home_.path() / "config" / "zorvik.json"), before);
  }
}

TEST(ConfigMigrationTest, StepsFillWhatOlderFilesLack) {
  const Json migrated = migrate_config(json::parse(R"({"tasks": {"timeout_seconds": 900, "max_tool_calls": 30}})"));
  EXPECT_EQ(migrated["schema_version"], 14);
  EXPECT_EQ(migrated["tasks"]["timeout_seconds"], 3600);
  EXPECT_EQ(migrated["tasks"]["max_tool_calls"], 80);
  EXPECT_EQ(migrated["models"]["max_tool_rounds"], 12);
  EXPECT_EQ(migrated["models"]["cloud_provider"], "disabled");
  EXPECT_EQ(migrated["models"]["vllm_url"], "http://127.0.0.1:8000/v1");
  EXPECT_EQ(migrated["access"]["trusted_file_access_enabled"], false);
  EXPECT_EQ(migrated["routing"]["hedge_delay_seconds"], 2.0);
  EXPECT_TRUE(migrated["mcp_servers"].is_array());

  const Json kept = migrate_config(json::parse(R"({"tasks": {"timeout_seconds": 1200}})"));
  EXPECT_EQ(kept["tasks"]["timeout_seconds"], 1200);
}

TEST(ConfigMigrationTest, CloudProviderOfAVersion12File) {
  struct Case {
    std::string models;
    std::string provider;
  };
  const Case cases[] = {
      {R"({"cloud_base_url": "https://x/v1", "cloud_model": "m"})", "custom"},
      {R"({"cloud_base_url": "https://x/v1"})", "disabled"},
      {R"({"cloud_base_url": "", "cloud_model": "m"})", "disabled"},
      {R"({"cloud_base_url": "https://x/v1", "cloud_model": "m", "cloud_provider": "deepseek"})", "deepseek"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.models);
    const Json raw = json::parse(R"({"schema_version": 12, "models": )" + row.models + "}");
    EXPECT_EQ(migrate_config(raw)["models"]["cloud_provider"], row.provider);
  }
}

TEST(ConfigMigrationTest, InputIsNotChangedAndNewerVersionsAreRefused) {
  const Json raw = json::parse(R"({"schema_version": 3})");
  (void)migrate_config(raw);
  EXPECT_EQ(json::dump(raw), R"({"schema_version":3})");
  EXPECT_THROW(migrate_config(json::parse(R"({"schema_version": 15})")), ValidationError);
}

TEST(OwnerNameTest, Rules) {
  struct Case {
    std::optional<std::string> input;
    std::string expected;  // the name, or the error text
  };
  const std::string too_long(81, 'a');
  const Case cases[] = {
      {"  Zelmor \t Amin  ", "Zelmor Amin"},
      {"سارة\x1Cأحمد", "سارة أحمد"},
      {"e\u0301", "\u00E9"},
      {std::string(80, 'b'), std::string(80, 'b')},
      {std::nullopt, "أدخل اسم المستخدم"},
      {" \n ", "أدخل اسم المستخدم"},
      {too_long, "اسم المستخدم يجب ألا يتجاوز 80 حرفاً"},
      {"abc\u202Edef", "اسم المستخدم يحتوي محارف غير مسموحة"},
      {"a\u2066b", "اسم المستخدم يحتوي محارف غير مسموحة"},
      {"bell\x07", "اسم المستخدم يحتوي محارف غير مسموحة"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.input.value_or("(absent)"));
    try {
      EXPECT_EQ(normalize_owner_name(row.input), row.expected);
    } catch (const ValidationError& error) {
      EXPECT_EQ(error.what(), row.expected);
    }
  }
}

TEST_F(ConfigTest, CloudOverlayFromTheEnvironment) {
  write_settings(R"({"models": {"cloud_provider": "custom", "cloud_base_url": "https://mine/v1", "cloud_model": "x"}})");
  home_.set_env("ZORVIK_CLOUD_PROVIDER", "DeepSeek");
  Settings settings = load_settings();
  EXPECT_EQ(settings.models.cloud_provider, "deepseek");
  EXPECT_EQ(settings.models.cloud_base_url, DEEPSEEK_BASE_URL);
  EXPECT_EQ(settings.models.cloud_model, "x");

  home_.set_env("ZORVIK_DEEPSEEK_MODEL", "deepseek-v4-pro");
  EXPECT_EQ(load_settings().models.cloud_model, "deepseek-v4-pro");

  home_.set_env("ZORVIK_CLOUD_MODEL", "other");
  settings = load_settings();
  EXPECT_EQ(settings.models.cloud_provider, "custom");
  EXPECT_EQ(settings.models.cloud_model, "other");
  EXPECT_EQ(settings.models.cloud_base_url, "https://mine/v1");

  home_.set_env("ZORVIK_CLOUD_MODEL", std::nullopt);
  home_.set_env("ZORVIK_DEEPSEEK_MODEL", std::nullopt);
  home_.set_env("ZORVIK_CLOUD_PROVIDER", "nonsense");
  EXPECT_EQ(load_settings().models.cloud_provider, "custom");
}

TEST_F(ConfigTest, DeepSeekWithoutAModelGetsTheDefault) {
  write_settings(R"({"models": {"cloud_provider": "deepseek"}})");
  const Settings settings = load_settings();
  EXPECT_EQ(settings.models.cloud_model, "deepseek-v4-flash");
  EXPECT_EQ(settings.models.cloud_base_url, DEEPSEEK_BASE_URL);
}

TEST_F(ConfigTest, EnvFileIsMergedWithoutOverridingTheEnvironment) {
  home_.set_env("ZORVIK_CLOUD_BASE_URL", "https://from-env/v1");
  home_.set_env("ZORVIK_CLOUD_MODEL", std::nullopt);
  home_.write(".env", "# settings\nexport ZORVIK_CLOUD_MODEL=\"from-dotenv\"\nZORVIK_CLOUD_BASE_URL=https://from-file/v1\n");
  const Settings settings = load_settings();
  EXPECT_EQ(settings.models.cloud_provider, "custom");
  EXPECT_EQ(settings.models.cloud_model, "from-dotenv");
  EXPECT_EQ(settings.models.cloud_base_url, "https://from-env/v1");
  // What the file added stays away from child processes; what the
  // environment already held is the user's own.
  EXPECT_TRUE(os::is_secret_variable("ZORVIK_CLOUD_MODEL"));
  EXPECT_FALSE(os::is_secret_variable("ZORVIK_CLOUD_BASE_URL"));
}

TEST_F(ConfigTest, PathsAreResolvedAgainstTheHome) {
  testing::TempDir outside;
  stdfs::create_directories(home_.path() / "work");
  write_settings(json::dump(Json::object(
      {{"memory", {{"database", (outside.path() / "db.sqlite").string()}, {"audit_log", "logs/a.jsonl"}}},
       {"policy", {{"read_roots", {"work", "work/../work/"}}, {"write_roots", {outside.path().string()}}}}})));
  const Settings settings = load_settings();
  EXPECT_EQ(settings.memory.database, outside.path() / "db.sqlite");
  EXPECT_EQ(settings.memory.audit_log, home_.path() / "logs" / "a.jsonl");
  EXPECT_EQ(settings.policy.read_roots,
            (std::vector<stdfs::path>{home_.path() / "work", home_.path() / "work"}));
  EXPECT_EQ(settings.coding.worktree_root, home_.path() / "data" / "worktrees");
}

TEST_F(ConfigTest, DeviceControlAddsTheDeviceRootsOnce) {
  write_settings(R"({"access": {"device_control_enabled": true}, "policy": {"read_roots": ["/", "/tmp"]}})");
  const Settings settings = load_settings();
  EXPECT_EQ(settings.policy.read_roots, (std::vector<stdfs::path>{"/", stdfs::canonical("/tmp")}));
  EXPECT_EQ(settings.policy.write_roots, (std::vector<stdfs::path>{"/"}));
}

TEST_F(ConfigTest, HomeWithATildeIsInTheUsersHome) {
  testing::TempDir user_home;
  stdfs::create_directory(user_home.path() / "zhome");
  home_.set_env("HOME", user_home.path().string());
  home_.set_env("ZORVIK_HOME", "~/zhome");
  EXPECT_EQ(app_home(), user_home.path() / "zhome");
}

TEST_F(ConfigTest, EnsureUserConfigCreatesOnceAndNeverOverwrites) {
  const auto path = ensure_user_config();
  EXPECT_EQ(path, home_.path() / "config" / "zorvik.json");
  EXPECT_EQ(fs::read_file(path), default_config_text());
  fs::atomic_write(path, R"({"identity": {"owner": "Mine"}})");
  ensure_user_config();
  EXPECT_EQ(load_settings().identity.owner, "Mine");
}

TEST_F(ConfigTest, SettingsSurviveTheirOwnFileForm) {
  write_settings(R"({"identity": {"owner": "سارة"}, "routing": {"profile": "quality"},
                     "research": {"excluded_domains": ["spam.example"]},
                     "mcp_servers": [{"name": "fs", "command": "mcp-fs", "args": ["--root", "x"],
                                      "env": {"FS_KEY": "k1"}, "timeout_seconds": 12.5}]})");
  const Settings loaded = load_settings();
  const Settings again = Settings::from_json(loaded.to_json());
  EXPECT_EQ(json::dump(again.to_json()), json::dump(loaded.to_json()));
  EXPECT_EQ(again.mcp_servers.at(0).args, (std::vector<std::string>{"--root", "x"}));
  EXPECT_EQ(again.mcp_servers.at(0).risk, "confirm");
  EXPECT_EQ(again.mcp_servers.at(0).env.at("FS_KEY"), "k1");
  EXPECT_EQ(again.mcp_servers.at(0).timeout_seconds, 12.5);
  EXPECT_EQ(again.research.excluded_domains, (std::vector<std::string>{"spam.example"}));
  // The section is optional and written only when it says something.
  EXPECT_FALSE(Settings::from_json(Json::object()).to_json().contains("research"));
  for (const char* bad : {R"({"research": []})", R"({"research": {"excluded_domains": "spam.example"}})",
                          R"({"research": {"excluded_domains": [1]}})"}) {
    try {
      Settings::from_json(json::parse(bad));
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ValidationError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("research")) << error.what();
    }
  }
}

TEST(AppPathsTest, HomeProbeCandidates) {
  EXPECT_EQ(home_candidates("/opt/zorvik/bin/app/zorvik"),
            (std::vector<stdfs::path>{"/opt/zorvik", "/opt/zorvik/bin/app"}));
  EXPECT_EQ(home_candidates("/bin/zorvik"), (std::vector<stdfs::path>{"/bin", "/bin"}));
}

TEST(AppPathsTest, APackagedCopyIsKnownByTheMarkerAmongItsSharedResources) {
  testing::TempDir root;
  const stdfs::path executable = root.path() / "usr" / "bin" / "zorvik";
  const stdfs::path resources = root.path() / "usr" / "share" / "zorvik";
  stdfs::create_directories(executable.parent_path());
  stdfs::create_directories(resources);
  std::ofstream(executable) << "";
  EXPECT_FALSE(packaged_install(executable).has_value());
  const struct {
    std::string marker;
    bool packaged;
  } cases[] = {
      {R"({"product": "Zorvik", "package": "zorvik"})", true},
      {R"({"product": "Other", "package": "zorvik"})", false},
      {R"({"product": "Zorvik"})", false},
      {R"({"product": "Zorvik", "package": "zorvik; rm -rf ~"})", false},
      {R"({"product": "Zorvik", "package": "Zorvik"})", false},
      {"not json", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.marker);
    fs::atomic_write(resources / PACKAGE_MARKER_NAME, row.marker);
    const auto found = packaged_install(executable);
    ASSERT_EQ(found.has_value(), row.packaged);
    if (found) {
      EXPECT_EQ(found->package, "zorvik");
      EXPECT_EQ(found->resources, fs::resolve_lenient(resources));
    }
  }
}

TEST(AppPathsTest, PackagedDefaultsAreAValidSettingsFile) {
  const Json defaults = json::parse(default_config_text());
  EXPECT_EQ(defaults["schema_version"], 14);
  const Settings settings = Settings::from_json(migrate_config(defaults));
  EXPECT_EQ(json::dump(Settings::from_json(Json::object()).to_json()), json::dump(settings.to_json()));
}

}  // namespace
}  // namespace zorvik
