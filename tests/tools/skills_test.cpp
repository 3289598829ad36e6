/*
 * Tests SkillCatalog's keyword matching and scoring, its ranking and limit clamping, its bilingual
 * guidance text, its preferred-tool union, the dict round trip, loading skills.json with its error
 * types, and the content of the packaged catalog. make_skill builds descriptors whose names and
 * guidance carry the id, so expected guidance strings can be written out in full, and ids_of
 * reduces matches to ids for comparison. The packaged tests share one catalog that is built on
 * first use. They check every shipped skill against the built-in tool list and the content rules.
 * They also run everyday Arabic and English prompts through match to pin down which skill wins.
 */
#include "zorvik/tools/skills.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "fakes/temp_home.hpp"
#include "zorvik/core/app_paths.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

// Names and guidance embed the id so a guidance string can be predicted exactly. The task type is
// general, the only capability is "tools", and the tools default to a single "t".
SkillDescriptor make_skill(std::string id, std::vector<std::string> keywords, std::vector<std::string> tools = {"t"}) {
  return SkillDescriptor{
      .id = id,
      .name_ar = "اسم " + id,
      .name_en = "Name " + id,
      .description_ar = "وصف",
      .description_en = "Description",
      .task_type = "general",
      .keywords = std::move(keywords),
      .preferred_tools = std::move(tools),
      .model_capabilities = {"tools"},
      .guidance_ar = "إرشاد " + id + ".",
      .guidance_en = "Guide " + id + ".",
  };
}

// Keeps result order, so a test can compare the whole ranking as one vector.
std::vector<std::string> ids_of(const std::vector<SkillMatch>& matches) {
  std::vector<std::string> ids;
  for (const SkillMatch& found : matches) ids.push_back(found.skill.id);
  return ids;
}

// Each matched keyword adds its length in code points, counted at most up to 24, plus 4. The
// 30-character keyword gives 24+4=28. "gamma" and "alpha" give 9 each for 18. All three keywords
// found inside "alphagammadelta" give 27. The Arabic phrase of 11 code points scores 15.
TEST(SkillMatchTest, ScoresCappedKeywordLengthsPlusFourEach) {
  const std::string long_keyword(30, 'k');
  const SkillCatalog catalog({make_skill("long", {long_keyword}), make_skill("pair", {"alpha", "gamma", "delta"}),
                              make_skill("folded", {"Straße"}), make_skill("arabic", {"مساحة القرص"})});
  const struct {
    std::string objective;
    std::vector<std::string> ids;
    std::vector<long long> scores;
  } cases[] = {
      {"nothing to see here", {}, {}},
      {"xx" + long_keyword + "xx", {"long"}, {28}},
      {"GAMMA before alpha", {"pair"}, {18}},
      {"alphagammadelta", {"pair"}, {27}},
      {"STRASSE", {"folded"}, {10}},  // full case folding; the length is the keyword's own
      {"كم مساحة القرص المتبقية؟", {"arabic"}, {15}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.objective);
    // Matching is by substring, so keywords count inside longer words and surrounding text.
    const auto matches = catalog.match(row.objective);
    EXPECT_EQ(ids_of(matches), row.ids);
    std::vector<long long> scores;
    for (const SkillMatch& found : matches) scores.push_back(found.match_score);
    EXPECT_EQ(scores, row.scores);
  }
  // Matched keywords follow the skill's keyword order, not the prompt's.
  EXPECT_EQ(catalog.match("gamma alpha").front().matched_keywords, (std::vector<std::string>{"alpha", "gamma"}));
}

// Each "common" skill scores 6+4=10, and "strong" adds "special" for 7+4+10=21, so it leads while
// the seven ties keep catalog order. The default limit returns three. A requested limit is clamped
// into 1..5, so -3 and 0 give one match and 9 gives five.
TEST(SkillMatchTest, OrdersByScoreKeepsCatalogOrderOnTiesAndClampsTheLimit) {
  std::vector<SkillDescriptor> skills;
  for (const std::string id : {"a", "b", "c", "d", "e", "f", "g"}) skills.push_back(make_skill(id, {"common"}));
  skills.push_back(make_skill("strong", {"common", "special"}));
  const SkillCatalog catalog(skills);
  const std::string objective = "a special common request";

  EXPECT_EQ(ids_of(catalog.match(objective)), (std::vector<std::string>{"strong", "a", "b"}));
  const struct {
    long long limit;
    std::size_t count;
  } limits[] = {{-3, 1}, {0, 1}, {1, 1}, {2, 2}, {5, 5}, {9, 5}};
  for (const auto& row : limits) {
    SCOPED_TRACE(row.limit);
    EXPECT_EQ(catalog.match(objective, row.limit).size(), row.count);
  }
  EXPECT_EQ(ids_of(catalog.match(objective, 9)), (std::vector<std::string>{"strong", "a", "b", "c", "d"}));
}

// The best skill scores 8 for "disk" plus 9 for "space", 17 against the weak skill's 8, and only
// it is named. The text is a newline, a label, the name, the guidance and the preferred tools
// joined by ", ", ending in a period. Arabic is the default and an unknown language code falls
// back to it. No match, including an empty objective, gives an empty string.
TEST(SkillGuidanceTest, NamesTheBestSkillInTheRequestedLanguage) {
  const SkillCatalog catalog({make_skill("weak", {"disk"}, {"list_drives"}),
                              make_skill("best", {"disk", "space"}, {"list_drives", "analyze_drive"})});
  EXPECT_EQ(catalog.guidance("disk space", "en"),
            "\nReviewed local skill: Name best. Guide best. Preferred tools: list_drives, analyze_drive.");
  EXPECT_EQ(catalog.guidance("disk space"),
            "\nمهارة محلية مراجعة: اسم best. إرشاد best. الأدوات المفضلة: list_drives, analyze_drive.");
  EXPECT_EQ(catalog.guidance("disk space", "fr"), catalog.guidance("disk space", "ar"));
  EXPECT_EQ(catalog.guidance("hello", "en"), "");
  EXPECT_EQ(catalog.guidance("", "ar"), "");
}

// For "x yy zz", first scores 5+6+6=17 and second 5+6=11, so their tools [a,b] and [b,c] merge in
// order with "b" kept once. For "only x" all three skills tie at 5, and catalog order puts third
// and then first ahead, so second's tools are left out.
TEST(SkillPreferredToolsTest, UnitesTheToolsOfTheTwoBestMatches) {
  const SkillCatalog catalog({make_skill("third", {"x"}, {"third_tool"}),
                              make_skill("first", {"x", "yy", "zz"}, {"a", "b"}),
                              make_skill("second", {"x", "yy"}, {"b", "c"})});
  EXPECT_EQ(catalog.preferred_tools("x yy zz"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(catalog.preferred_tools("only x"), (std::vector<std::string>{"third_tool", "a", "b"}));
  EXPECT_TRUE(catalog.preferred_tools("none").empty());
}

// to_dict must emit the fields in declaration order, and from_dict must rebuild an equal
// descriptor. A match record adds match_score and matched_keywords after those fields, with
// matched_keywords last. "kw" scores 2+4=6.
TEST(SkillRecordTest, RecordFormsKeepTheFieldOrder) {
  const SkillDescriptor skill = make_skill("s", {"kw"});
  const Json record = skill.to_dict();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name_ar", "name_en", "description_ar", "description_en",
                                            "task_type", "keywords", "preferred_tools", "model_capabilities",
                                            "guidance_ar", "guidance_en"}));
  EXPECT_EQ(SkillDescriptor::from_dict(record), skill);

  const Json match = SkillCatalog({skill}).match("a kw").front().to_dict();
  EXPECT_EQ(match.size(), keys.size() + 2);
  EXPECT_EQ(std::prev(match.end()).key(), "matched_keywords");
  EXPECT_EQ(match["match_score"], 6);
  EXPECT_EQ(match["matched_keywords"], Json::array({"kw"}));
}

class SkillsFileTest : public ::testing::Test {
 protected:
  // Each call rewrites the same skills.json, truncating the earlier content, so one test can load
  // several files in turn.
  std::filesystem::path write(const std::string& content) {
    const auto path = directory.path() / "skills.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  // A record that passes validation, used as the base that each wrong-shape case alters in one
  // place.
  static Json valid_skill() { return make_skill("ok", {"kw"}).to_dict(); }

  testing::TempDir directory;
};

// Skills keep their file order, and an empty "skills" list loads as an empty catalog that matches
// nothing.
TEST_F(SkillsFileTest, ReadsTheSkillsInFileOrderAndAcceptsAnEmptyList) {
  Json second = valid_skill();
  second["id"] = "second";
  const auto catalog = SkillCatalog::from_file(write(Json{{"skills", {valid_skill(), second}}}.dump()));
  ASSERT_EQ(catalog.skills().size(), 2u);
  EXPECT_EQ(catalog.skills()[1].id, "second");

  const auto empty = SkillCatalog::from_file(write(R"({"skills": []})"));
  EXPECT_TRUE(empty.skills().empty());
  EXPECT_TRUE(empty.match("anything").empty());
}

// Any structural fault in parsed JSON raises ValidationError, whether it sits at the top, in the
// list or in a single field, and an extra field is refused just like a missing one. Unparsable
// text raises JsonParseError and an absent file FileNotFoundError, so callers can tell the three
// failures apart.
TEST_F(SkillsFileTest, RefusesFilesOfTheWrongShape) {
  // Serializes a file holding one valid skill after applying a single change to it.
  const auto with = [](const std::function<void(Json&)>& change) {
    Json skill = valid_skill();
    change(skill);
    return Json{{"skills", {skill}}}.dump();
  };
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"no skills key", R"({"skill": []})"},
      {"skills not a list", R"({"skills": {}})"},
      {"a list at the top", R"([])"},
      {"a skill that is not an object", R"({"skills": ["id"]})"},
      {"a missing field", with([](Json& skill) { skill.erase("guidance_en"); })},
      {"an extra field", with([](Json& skill) { skill["priority"] = 1; })},
      {"a text field of another type", with([](Json& skill) { skill["id"] = 7; })},
      {"a list field given as text", with([](Json& skill) { skill["keywords"] = "disk"; })},
      {"a list holding a number", with([](Json& skill) { skill["preferred_tools"] = Json::array({"a", 1}); })},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW(SkillCatalog::from_file(write(row.content)), ValidationError);
  }
  EXPECT_THROW(SkillCatalog::from_file(write("{\"skills\": [")), JsonParseError);
  EXPECT_THROW(SkillCatalog::from_file(directory.path() / "missing.json"), FileNotFoundError);
}

// The skills shipped with the program.
class PackagedSkillsTest : public ::testing::Test {
 protected:
  // Built once on first use and shared by every test of this suite; the tests below treat it as
  // the packaged skills.
  static const SkillCatalog& catalog() {
    static const SkillCatalog packaged;
    return packaged;
  }
};

// The built-in tools every registry holds.
const std::set<std::string> BUILTIN_TOOLS = {
    "list_drives",          "known_folders",           "analyze_drive",           "list_directory",
    "read_text_file",       "search_files",            "find_files",              "system_status",
    "hardware_profile",     "recommend_local_models",  "list_local_skills",       "recommend_local_strategy",
    "web_fetch",            "web_search",              "official_docs_search",    "parallel_web_research",
    "fetch_web_pages",      "deep_research_report",    "run_windows_command",     "run_command",
    "remember",             "recall",                  "project_overview",        "read_project_context",
    "git_status",           "preview_file_change",     "apply_file_change",       "create_directory",
    "write_text_file",      "replace_text",            "inspect_code_project",    "index_repository",
    "prepare_repository_context", "search_repository", "build_repository_context", "discover_project_commands",
    "run_project_command",  "project_quality_plan",    "run_project_quality_checks", "preview_patch",
    "apply_reviewed_patch", "project_diff",            "rename_path",             "create_isolated_worktree",
    "remove_isolated_worktree", "preview_worktree_merge", "apply_worktree_merge",
};

// Decodes UTF-8 into code points and looks for any in the Arabic block U+0600..U+06FF; Latin
// letters, digits and ASCII punctuation give false.
bool has_arabic_letter(std::string_view text) {
  const std::u32string code_points = text::decode(text);
  return std::any_of(code_points.begin(), code_points.end(), [](char32_t c) { return c >= 0x0600 && c <= 0x06FF; });
}

bool contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// A catalog given an empty skill vector holds the same skills as the packaged one. This differs
// from from_file, where an empty list stays empty.
TEST_F(PackagedSkillsTest, LoadsFromThePackagedResources) {
  EXPECT_EQ(SkillCatalog::packaged_path(), materialized_resources() / "content" / "skills.json");
  EXPECT_EQ(SkillCatalog(std::vector<SkillDescriptor>{}).skills(), catalog().skills());
  EXPECT_GE(catalog().skills().size(), 10u);
}

// The count assertion catches an entry dropped from BUILTIN_TOOLS or duplicated in it. Every
// shipped skill needs a unique id and a known task type. It needs Arabic letters in each Arabic
// field and none in the nonempty English fields, and guidance ending in a period. Its tool list
// must be nonempty, free of duplicates and built-in only, and its capabilities must include
// "tools" and be drawn only from tools and thinking.
TEST_F(PackagedSkillsTest, EverySkillIsCompleteAndNamesOnlyBuiltInTools) {
  ASSERT_EQ(BUILTIN_TOOLS.size(), 47u);
  const std::set<std::string> task_types = {"general", "coding", "reasoning", "research"};
  const std::set<std::string> capabilities = {"tools", "thinking"};
  std::set<std::string> ids;
  for (const SkillDescriptor& skill : catalog().skills()) {
    SCOPED_TRACE(skill.id);
    EXPECT_TRUE(ids.insert(skill.id).second) << "duplicate id";
    EXPECT_TRUE(task_types.contains(skill.task_type));
    for (const std::string* arabic : {&skill.name_ar, &skill.description_ar, &skill.guidance_ar}) {
      EXPECT_TRUE(has_arabic_letter(*arabic)) << *arabic;
    }
    for (const std::string* english : {&skill.name_en, &skill.description_en, &skill.guidance_en}) {
      EXPECT_FALSE(english->empty());
      EXPECT_FALSE(has_arabic_letter(*english)) << *english;
    }
    // The guidance is followed by " Preferred tools: ..." and must end its sentence.
    EXPECT_TRUE(text::ends_with(skill.guidance_en, ".")) << skill.guidance_en;
    EXPECT_TRUE(text::ends_with(skill.guidance_ar, ".")) << skill.guidance_ar;

    EXPECT_FALSE(skill.preferred_tools.empty());
    EXPECT_EQ(std::set(skill.preferred_tools.begin(), skill.preferred_tools.end()).size(), skill.preferred_tools.size());
    for (const std::string& tool : skill.preferred_tools) EXPECT_TRUE(BUILTIN_TOOLS.contains(tool)) << tool;
    EXPECT_TRUE(contains(skill.model_capabilities, "tools"));
    for (const std::string& capability : skill.model_capabilities) EXPECT_TRUE(capabilities.contains(capability));

    // A small model follows the guidance literally: every tool it names must
    // be one the skill gets offered.
    const std::regex identifier("[a-z]+(?:_[a-z]+)+");
    // The regex picks out lowercase words joined by underscores. Only those that name a built-in
    // tool are checked, so other snake_case words in the guidance pass.
    for (const std::string* guidance : {&skill.guidance_en, &skill.guidance_ar}) {
      for (std::sregex_iterator it(guidance->begin(), guidance->end(), identifier), end; it != end; ++it) {
        const std::string name = it->str();
        if (!BUILTIN_TOOLS.contains(name)) continue;
        EXPECT_TRUE(contains(skill.preferred_tools, name)) << name;
      }
    }

    // Keywords are compared after case folding, so two spellings that differ only in case count as
    // duplicates. Each skill needs at least one Arabic and one non-Arabic keyword so that prompts
    // in either language can reach it.
    bool arabic_keyword = false, english_keyword = false;
    std::set<std::string> folded;
    for (const std::string& keyword : skill.keywords) {
      // A short or padded keyword would match inside unrelated words.
      EXPECT_GE(text::length(keyword), 3u) << keyword;
      EXPECT_EQ(text::trim(keyword), keyword);
      EXPECT_TRUE(folded.insert(text::fold_case(keyword)).second) << "duplicate keyword " << keyword;
      (has_arabic_letter(keyword) ? arabic_keyword : english_keyword) = true;
    }
    EXPECT_TRUE(arabic_keyword && english_keyword);
  }
}

// Only the top match counts here. On failure the matched keywords are printed as JSON to show what
// pulled in the wrong skill.
TEST_F(PackagedSkillsTest, EverydayRequestsFindTheirSkill) {
  const struct {
    std::string prompt;
    std::string skill;
  } cases[] = {
      {"القرص C ممتلئ، ما الذي يأخذ المساحة؟", "disk_space_analysis"},
      {"My disk is full, what is taking up space on D:?", "disk_space_analysis"},
      {"ابغى اعرف وش ماخذ مساحة في الهارد", "disk_space_analysis"},
      {"I'm running out of space on C:", "disk_space_analysis"},
      {"وين الملف اللي حفظته أمس باسم الفاتورة؟", "find_files"},
      {"Where is the file I saved yesterday called invoice?", "find_files"},
      {"فين ملف السيرة الذاتية بتاعي؟", "find_files"},
      {"رتب الملفات في مجلد التنزيلات", "organize_folders"},
      {"Please tidy up my Downloads folder", "organize_folders"},
      {"اكتب ملاحظة في ملف نصي على سطح المكتب", "text_files"},
      {"Create a file called todo.txt with my shopping list", "text_files"},
      {"عدّل ملف الإعدادات config.json وغيّر المنفذ إلى 8080", "data_files"},
      {"Add a column to this CSV file", "data_files"},
      {"نفذ أمر ipconfig في سطر الأوامر", "windows_commands"},
      {"Run this command in PowerShell: Get-Service", "windows_commands"},
      {"جهازي بطيء جداً ويعلق عند التشغيل", "pc_troubleshooting"},
      {"My laptop is slow and keeps freezing", "pc_troubleshooting"},
      {"ما هي مواصفات جهازي وكم رام عندي؟", "hardware_overview"},
      {"What graphics card do I have and how much VRAM?", "hardware_overview"},
      {"ما أفضل نموذج محلي يناسب جهازي للبرمجة؟", "local_models"},
      {"Which model should I download in Ollama for coding?", "local_models"},
      {"اشرح المشروع في المسار D:\\code\\shop وبنية المشروع", "code_orientation"},
      {"Explain this project's structure to me", "code_orientation"},
      {"أصلح الخطأ في الكود، الاختبار يعطي exception", "bug_fix_patch"},
      {"Fix the bug in the login handler, here is the stack trace", "bug_fix_patch"},
      {"شغل الاختبارات وفحص الجودة للمشروع", "tests_quality"},
      {"Run the tests and lint for my project", "tests_quality"},
      {"راجع التغييرات الحالية قبل الـ commit", "code_review"},
      {"Review my changes before I open a pull request", "code_review"},
      {"جرّب التعديل في فرع معزول ثم ادمج الفرع", "isolated_worktree"},
      {"Try it on a branch in a worktree first", "isolated_worktree"},
      {"ابحث في الإنترنت عن آخر الأخبار مع المصادر", "web_research"},
      {"Search the web for the latest news on the elections, with sources", "web_research"},
      {"أريد بحث عميق وتقرير مفصل عن الطاقة الشمسية", "deep_research"},
      {"Write an in-depth research report comparing heat pumps", "deep_research"},
      {"ما الذي تقوله الوثائق الرسمية عن هذا الخيار؟", "official_docs"},
      {"Check the official documentation for the release notes", "official_docs"},
      {"تذكر أن اسم ابني سامي", "personal_memory"},
      {"Remember that I prefer short answers", "personal_memory"},
      {"أريد تشغيل مهمة طويلة في الخلفية خلال الليل", "background_work"},
      {"Run this in the background overnight", "background_work"},
      {"ضع خطة تنفيذ لنقل الموقع إلى خادم جديد", "team_planner"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.prompt);
    const auto best = catalog().match(row.prompt, 1);
    ASSERT_EQ(best.size(), 1u);
    EXPECT_EQ(best.front().skill.id, row.skill) << "matched " << Json(best.front().matched_keywords).dump();
  }
}

// Each prompt must match no skill and so produce empty guidance, even where it shares words with
// skill keywords in another sense.
TEST_F(PackagedSkillsTest, SmallTalkAndWordsWithOtherMeaningsMatchNoSkill) {
  // "فرع" is also a company's branch, "خطة عمل" a business plan and
  // "امتلاك" (owning) begins like "امتلأ" (filled up).
  for (const std::string prompt :
       {"مرحبا، كيف حالك؟", "hello, how are you today?", "اكتب قصيدة قصيرة عن البحر", "Tell me a joke",
        "شكراً جزيلاً", "ما معنى كلمة سلام؟", "اكتب رسالة تهنئة بافتتاح فرع جديد للشركة",
        "اكتب خطة عمل لمطعم صغير", "ما شروط امتلاك سيارة؟", "Our bank opened a new branch downtown"}) {
    SCOPED_TRACE(prompt);
    EXPECT_EQ(ids_of(catalog().match(prompt)), std::vector<std::string>{});
    EXPECT_EQ(catalog().guidance(prompt, "en"), "");
  }
}

TEST_F(PackagedSkillsTest, TeamStepPromptsGetTheirRoleSkill) {
  // Team steps arrive as "دورك: <role>", the role's instruction, and the
  // request, whose own words often match another skill as well.
  const std::string request = "\n\nالمطلوب:\nأصلح الخطأ في الكود وشغل الاختبارات";
  const struct {
    std::string role;
    std::string instruction;
    std::string skill;
  } cases[] = {
      {"planner", "حلّل الهدف وأنشئ خطة تنفيذ دقيقة ذات بوابات خروج، ولا تعدّل الملفات.", "team_planner"},
      {"researcher", "اجمع الأدلة والسياق اللازمين، ولا تعدّل الملفات.", "team_researcher"},
      {"executor", "نفّذ الهدف فعلياً ضمن السياسة، ثم اذكر الملفات والتحقق.", "team_executor"},
      {"reviewer", "راجع الناتج باستقلالية واكشف العيوب والمخاطر المتبقية.", "team_reviewer"},
      {"tester", "شغّل أضيق تحقق كافٍ واحكم على بوابة الخروج بالأدلة.", "team_tester"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.role);
    // Role line, instruction and request, joined in the shape that team steps use.
    const std::string prompt = "دورك: " + row.role + "\n" + row.instruction + request;
    // Asks for two matches so the request's own match is present as well; the role skill must
    // still rank first, and the Arabic guidance must name it.
    const auto matches = catalog().match(prompt, 2);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].skill.id, row.skill);
    EXPECT_TRUE(text::starts_with(catalog().guidance(prompt, "ar"), "\nمهارة محلية مراجعة: " + matches[0].skill.name_ar));
  }
}

}  // namespace
}  // namespace zorvik
