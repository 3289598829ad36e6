#include "zorvik/persistence/localization.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "fakes/temp_home.hpp"
#include "zorvik/core/app_paths.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

TEST(NormalizeLocaleTest, ReducesAnyValueToArOrEn) {
  const struct {
    std::optional<std::string_view> value;
    std::string expected;
  } cases[] = {
      {"en", "en"},       {"en_US", "en"},   {"EN-gb", "en"},  {"  en \t", "en"}, {"\nEn_us\n", "en"},
      {"en-", "en"},      {"ar", "ar"},      {"AR-ae", "ar"},  {"fr", "ar"},      {"", "ar"},
      {std::nullopt, "ar"}, {"english", "ar"}, {"-en", "ar"},  {"e n", "ar"},     {"   ", "ar"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.value ? "\"" + std::string(*row.value) + "\"" : "absent");
    EXPECT_EQ(normalize_locale(row.value), row.expected);
  }
}

TEST(PlaceholderTest, FillsNamesAndUnescapesBraces) {
  const Json values = {{"model", "qwen3:8b"}, {"percent", 50}, {"component", "Git"}, {"flag", true}};
  const struct {
    std::string template_text;
    std::optional<std::string> expected;
  } cases[] = {
      {"no placeholders", "no placeholders"},
      {"", ""},
      {"تنزيل {model}…", "تنزيل qwen3:8b…"},
      {"{percent}%", "50%"},
      {"{component} and {component}", "Git and Git"},
      {"{flag}", "true"},
      {"{{model}} stays", "{model} stays"},
      {"{{{model}}}", "{qwen3:8b}"},
      {"unused values are fine", "unused values are fine"},
      {"{missing}", std::nullopt},
      {"open {model", std::nullopt},
      {"close model}", std::nullopt},
      {"{}", std::nullopt},
      {"{model:>5}", std::nullopt},
      {"{mo del}", std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.template_text);
    EXPECT_EQ(fill_placeholders(row.template_text, values), row.expected);
  }
  EXPECT_EQ(fill_placeholders("{model}", Json::array()), std::nullopt);
  EXPECT_EQ(placeholder_names("{a} {{b}} {c} {a}"), (std::vector<std::string>{"a", "c", "a"}));
  EXPECT_EQ(placeholder_names("{a"), std::nullopt);
}

// A locales directory of its own, with catalogs the test can break.
class LocaleCatalogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("ar", R"({"locale": "ar", "direction": "rtl", "extra": [1, 2],
                    "messages": {"greeting": "مرحباً", "only_ar": "نص عربي فقط",
                                 "progress": "التنزيل: {percent}%"}})");
    write("en", R"({"locale": "en", "direction": "ltr",
                    "messages": {"greeting": "Hello", "progress": "Downloading: {percent}%"}})");
  }

  void write(const std::string& code, const std::string& content) {
    std::ofstream(directory.path() / (code + ".json"), std::ios::binary | std::ios::trunc) << content;
  }

  std::string greeting_of(const std::string& code) {
    return "{\"locale\": \"" + code + "\", \"direction\": \"" + (code == "ar" ? "rtl" : "ltr") +
           "\", \"messages\": {\"greeting\": \"" + code + " v2\"}}";
  }

  testing::TempDir directory;
  LocaleCatalogs catalogs{directory.path()};
};

TEST_F(LocaleCatalogsTest, TranslateFallsBackToArabicThenToTheKey) {
  EXPECT_EQ(catalogs.translate("greeting"), "مرحباً");
  EXPECT_EQ(catalogs.translate("greeting", "en-US"), "Hello");
  EXPECT_EQ(catalogs.translate("only_ar", "en"), "نص عربي فقط");
  EXPECT_EQ(catalogs.translate("no.such.key", "en"), "no.such.key");
  EXPECT_EQ(catalogs.translate("no.such.key", "ar"), "no.such.key");
  EXPECT_EQ(catalogs.translate("progress", "en", {{"percent", "42"}}), "Downloading: 42%");
  EXPECT_EQ(catalogs.translate("progress", "ar", {{"percent", 7}}), "التنزيل: 7%");
  EXPECT_EQ(catalogs.translate("progress", "en"), "Downloading: {percent}%");
  EXPECT_EQ(catalogs.translate("progress", "en", {{"other", "1"}}), "Downloading: {percent}%");
}

TEST_F(LocaleCatalogsTest, LoadsTheCatalogOfTheNormalisedLocaleWhole) {
  EXPECT_EQ(catalogs.load_catalog("en-US")->at("locale"), "en");
  EXPECT_EQ(catalogs.load_catalog("de")->at("locale"), "ar");
  EXPECT_EQ(catalogs.load_catalog(std::nullopt)->at("direction"), "rtl");
  EXPECT_EQ(catalogs.load_catalog("ar")->at("extra"), Json::parse("[1, 2]"));
}

TEST_F(LocaleCatalogsTest, RefusesCatalogsOfTheWrongShape) {
  const struct {
    const char* name;
    std::string code;
    std::string content;
  } cases[] = {
      {"English marked right to left", "en", R"({"locale": "en", "direction": "rtl", "messages": {}})"},
      {"Arabic marked left to right", "ar", R"({"locale": "ar", "direction": "ltr", "messages": {}})"},
      {"another locale's code", "en", R"({"locale": "ar", "direction": "ltr", "messages": {}})"},
      {"no locale", "en", R"({"direction": "ltr", "messages": {}})"},
      {"direction not a text", "en", R"({"locale": "en", "direction": 1, "messages": {}})"},
      {"no messages", "en", R"({"locale": "en", "direction": "ltr"})"},
      {"messages a list", "en", R"({"locale": "en", "direction": "ltr", "messages": ["a"]})"},
      {"a message not a text", "en", R"({"locale": "en", "direction": "ltr", "messages": {"a": 1}})"},
      {"not an object", "en", R"(["en", "ltr"])"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    write(row.code, row.content);
    LocaleCatalogs fresh(directory.path());
    try {
      fresh.load_catalog(row.code);
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), ("Invalid locale catalog: " + row.code).c_str());
    }
    EXPECT_THROW(fresh.translate("greeting", row.code), ValidationError);
  }
}

TEST_F(LocaleCatalogsTest, UnreadableCatalogsFailWithoutFallingBack) {
  write("en", "{not json");
  EXPECT_THROW(catalogs.load_catalog("en"), JsonParseError);
  EXPECT_THROW(catalogs.translate("greeting", "en"), JsonParseError);
  EXPECT_EQ(catalogs.translate("greeting", "ar"), "مرحباً");

  std::filesystem::remove(directory.path() / "ar.json");
  LocaleCatalogs without_arabic(directory.path());
  EXPECT_THROW(without_arabic.load_catalog("fr"), FileNotFoundError);
  EXPECT_THROW(without_arabic.translate("greeting"), FileNotFoundError);
}

TEST_F(LocaleCatalogsTest, ABrokenArabicCatalogBreaksOnlyWhatNeedsIt) {
  write("ar", R"({"locale": "ar", "direction": "ltr", "messages": {}})");
  EXPECT_EQ(catalogs.translate("greeting", "en"), "Hello");
  EXPECT_THROW(catalogs.translate("only_ar", "en"), ValidationError);
  EXPECT_THROW(catalogs.translate("greeting"), ValidationError);
}

TEST_F(LocaleCatalogsTest, AFailedLoadIsRetriedOnTheNextCall) {
  std::filesystem::remove(directory.path() / "en.json");
  EXPECT_THROW(catalogs.load_catalog("en"), FileNotFoundError);
  write("en", greeting_of("en"));
  EXPECT_EQ(catalogs.translate("greeting", "en"), "en v2");
}

TEST_F(LocaleCatalogsTest, CachesTheTwoMostRecentlyUsedLocaleValues) {
  EXPECT_EQ(catalogs.translate("greeting", "en"), "Hello");
  EXPECT_EQ(catalogs.translate("greeting", "ar"), "مرحباً");
  EXPECT_EQ(catalogs.translate("greeting", "en"), "Hello");  // "en" is now the most recent
  write("en", greeting_of("en"));
  write("ar", greeting_of("ar"));
  // The cache is keyed by the value as given: "fr" is a third entry and
  // pushes out "ar", the least recently used, while "en" stays cached.
  EXPECT_EQ(catalogs.translate("greeting", "fr"), "ar v2");
  EXPECT_EQ(catalogs.translate("greeting", "en"), "Hello");
  EXPECT_EQ(catalogs.translate("greeting", "ar"), "ar v2");
}

TEST_F(LocaleCatalogsTest, ThreadsShareTheCacheWhileItEvicts) {
  // Three locale values for two cache places: every few calls evict a
  // catalog that another thread may still be reading.
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const char* locales[] = {"en", "ar", "fr"};
        const char* expected[] = {"Downloading: 9%", "التنزيل: 9%", "التنزيل: 9%"};
        for (int i = 0; i < 300; ++i) {
          const int which = (i + t) % 3;
          if (catalogs.translate("progress", locales[which], {{"percent", 9}}) != expected[which]) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

// The catalogs shipped with the program.
class PackagedLocalesTest : public ::testing::Test {
 protected:
  static Json messages(const std::string& code) { return load_catalog(code).at("messages"); }
};

bool has_arabic_letter(std::string_view text) {
  const std::u32string code_points = text::decode(text);
  return std::any_of(code_points.begin(), code_points.end(),
                     [](char32_t c) { return (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F); });
}

TEST_F(PackagedLocalesTest, AreFoundThroughThePackagedResources) {
  EXPECT_EQ(packaged_locale_catalogs().directory(), materialized_resources() / "locales");
  EXPECT_EQ(load_catalog("en_GB").at("direction"), "ltr");
  EXPECT_EQ(load_catalog().at("direction"), "rtl");
  EXPECT_EQ(translate("setup.backend.model_progress", "en", {{"percent", "50"}}), "Downloading the model: 50%");
  EXPECT_EQ(translate("setup.component.model.label", "en", {{"model", "qwen3:8b"}}), "Default model qwen3:8b");
}

TEST_F(PackagedLocalesTest, HoldEveryKeyTheProgramLooksUpWithItsPlaceholders) {
  std::vector<std::pair<std::string, std::vector<std::string>>> keys = {
      {"setup.component.model.label", {"model"}},
      {"setup.component.webview2.detail", {}},
      {"setup.component.model.ready", {}},
      {"setup.component.model.ollama_offline", {}},
      {"setup.component.model.not_downloaded", {}},
      {"setup.component.not_found", {}},
      {"setup.component.installed", {}},
      {"setup.backend.scanning", {}},
      {"setup.backend.windows_only", {}},
      {"setup.backend.linux_manual", {}},
      {"setup.component.git.get_linux", {}},
      {"setup.component.ollama.get_linux", {}},
      {"setup.component.node.get_linux", {}},
      {"setup.backend.winget_missing", {}},
      {"setup.backend.installing", {"component"}},
      {"setup.backend.official_source", {}},
      {"setup.backend.install_completed", {"component"}},
      {"setup.backend.install_failed", {"component"}},
      {"setup.backend.preparing_service", {}},
      {"setup.backend.downloading_model", {"model"}},
      {"setup.backend.model_download_detail", {}},
      {"setup.backend.model_progress", {"percent"}},
      {"setup.backend.invalid_model", {}},
      {"setup.backend.verifying", {}},
      {"setup.backend.ready", {}},
      {"setup.backend.attention_needed", {}},
      {"setup.backend.manual_action_needed", {}},
      {"setup.backend.cancelled", {}},
      {"setup.backend.starting", {}},
      {"setup.backend.failed", {}},
      {"setup.backend.session_missing", {}},
      {"setup.backend.session_not_running", {}},
      {"setup.backend.stopping", {}},
  };
  for (const std::string id : {"runtime", "git", "ollama", "webview2", "node", "model"}) {
    for (const std::string part : {"description", "why", "estimate"}) {
      keys.push_back({"setup.component." + id + "." + part, {}});
    }
    if (id != "model") keys.push_back({"setup.component." + id + ".label", {}});
  }
  for (const std::string code : {"ar", "en"}) {
    const Json catalog = messages(code);
    for (const auto& [key, expected_names] : keys) {
      SCOPED_TRACE(code + " " + key);
      ASSERT_TRUE(catalog.contains(key));
      EXPECT_EQ(placeholder_names(catalog[key].get<std::string>()), expected_names);
    }
  }
}

TEST_F(PackagedLocalesTest, ArabicAndEnglishAreTwinsKeyForKey) {
  const Json arabic = messages("ar");
  const Json english = messages("en");
  std::set<std::string> arabic_keys, english_keys;
  for (const auto& [key, value] : arabic.items()) arabic_keys.insert(key);
  for (const auto& [key, value] : english.items()) english_keys.insert(key);
  EXPECT_EQ(arabic_keys, english_keys);

  for (const auto& [key, arabic_text] : arabic.items()) {
    SCOPED_TRACE(key);
    if (!english.contains(key)) continue;
    const std::string english_text = english[key];
    const auto arabic_names = placeholder_names(arabic_text.get<std::string>());
    const auto english_names = placeholder_names(english_text);
    ASSERT_TRUE(arabic_names.has_value());
    ASSERT_TRUE(english_names.has_value());
    EXPECT_EQ(std::set(arabic_names->begin(), arabic_names->end()),
              std::set(english_names->begin(), english_names->end()));
    EXPECT_FALSE(text::trim(english_text).empty());
    EXPECT_FALSE(has_arabic_letter(english_text)) << english_text;
    // Names such as "Git" read the same in both languages; everything else
    // must be written in Arabic.
    if (arabic_text != english_text) {
      EXPECT_TRUE(has_arabic_letter(arabic_text.get<std::string>())) << arabic_text;
    }
  }
}

}  // namespace
}  // namespace zorvik
