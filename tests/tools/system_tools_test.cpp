/*
 * Tests the file, system, model and memory tools through a full toolbox registry, calling each
 * tool by name with JSON arguments. The fixture builds a fresh home with a canonical "root"
 * folder, which together with /proc forms the read roots, and opens a real memory store. The
 * toolbox holds a copy of the settings, so a test that changes settings must call reopen before
 * the change takes effect. Helpers create files, deep folders and fake programs on PATH, and parse
 * successful results into JSON. search_arguments and wildcard_match are also tested directly.
 */
#include "zorvik/tools/system_tools.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fakes/temp_home.hpp"
#include "zorvik/agent/toolbox.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;

// The whole toolbox over a real store in a fresh home, reading below "root".
class SystemToolsTest : public ::testing::Test {
 protected:
  // root_ is canonical, so paths built from it have no symlinked component that could differ from
  // resolved paths.
  SystemToolsTest() {
    root_ = stdfs::canonical(home_.path()) / "root";
    stdfs::create_directories(root_);
    settings_.project_root = home_.path();
    settings_.policy.read_roots = {root_, "/proc"};
    settings_.policy.max_tool_output_chars = 10'000'000;  // whole JSON results to parse
    // The database and audit log live in the temporary home, so each test starts with an empty
    // memory.
    store_ = MemoryStore::open({.database = home_.path() / "data" / "zorvik.db",
                                .audit_log = home_.path() / "logs" / "audit.jsonl"});
    reopen();
  }

  // A new toolbox on the current settings (the toolbox keeps a copy).
  void reopen() { toolbox_ = Toolbox::open(settings_, *store_); }

  // One open and close per file, cheap enough for the 200,000 files one test needs. Without
  // O_TRUNC an existing file keeps its content.
  static void touch(const stdfs::path& path) { ::close(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }

  // Nested folders "d/d/d/..." below the root, as deep as a path can name.
  stdfs::path nest() const {
    // Each level adds "/d", two characters, so a 40-character root gives 1,480 levels before the
    // path reaches 3,000 characters.
    stdfs::path path = root_;
    while (path.string().size() < 3000) {
      path /= "d";
      stdfs::create_directory(path);
    }
    return path;
  }

  // Creates parent folders first. The default content is one byte, which is why listings show
  // "bytes": 1.
  stdfs::path file(const std::string& relative, const std::string& bytes = "x") const {
    const stdfs::path path = root_ / relative;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // approved is passed through to the registry, standing for the user's consent to a tool that
  // requires it.
  ToolResult run(const std::string& tool, const Json& arguments, bool approved = false) {
    return toolbox_->registry().execute(tool, arguments, approved);
  }

  // The content of a successful call, parsed.
  Json json_of(const std::string& tool, const Json& arguments) {
    const ToolResult result = run(tool, arguments);
    EXPECT_TRUE(result.ok) << tool << ": " << result.content;
    return result.ok ? json::parse(result.content) : Json();
  }

  // Reduces find_files results to "relative path:kind" and sorts them, so expectations do not
  // depend on walk order.
  std::vector<std::string> found(const Json& arguments) {
    std::vector<std::string> paths;
    for (const Json& match : json_of("find_files", arguments)) {
      paths.push_back(stdfs::path(match["path"].get<std::string>()).lexically_relative(root_).string() + ":" +
                      match["kind"].get<std::string>());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // A program of that name on PATH that prints its arguments' answers.
  void fake_program(const std::string& name, const std::string& script) {
    // The script runs under /bin/sh. /usr/bin and /bin stay on PATH after the fake bin folder so
    // ordinary utilities still resolve.
    const stdfs::path bin = home_.path() / "bin";
    stdfs::create_directories(bin);
    std::ofstream(bin / name) << "#!/bin/sh\n" << script;
    stdfs::permissions(bin / name, stdfs::perms::owner_all);
    home_.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  }

  testing::TempHome home_;
  stdfs::path root_;
  Settings settings_;
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<Toolbox> toolbox_;
};

// Fourteen tools from the file, system, skill and memory groups must all be present.
TEST_F(SystemToolsTest, EveryToolOfBothPartsIsRegistered) {
  for (const char* name : {"list_drives", "known_folders", "analyze_drive", "list_directory", "read_text_file",
                           "search_files", "find_files", "system_status", "hardware_profile", "recommend_local_models",
                           "list_local_skills", "recommend_local_strategy", "remember", "recall"}) {
    EXPECT_TRUE(toolbox_->registry().get(name).has_value()) << name;
  }
}

// HOME names a folder that does not exist, yet all four folders come back, formed by appending
// names to it.
TEST_F(SystemToolsTest, KnownFoldersAreFormedNotLookedUp) {
  home_.set_env("HOME", (home_.path() / "nobody").string());
  const ToolResult result = run("known_folders", Json::object());
  ASSERT_TRUE(result.ok);
  const std::string home = (home_.path() / "nobody").string();
  EXPECT_EQ(json::parse(result.content),
            (Json{{"home", home}, {"desktop", home + "/Desktop"}, {"documents", home + "/Documents"},
                  {"downloads", home + "/Downloads"}}));
  EXPECT_EQ(result.metadata["folders"], 4);
}

// Folders, including a link to one, come before files, and each group is sorted by name. A
// self-referencing link and a name with an invalid UTF-8 byte are still listed: the link as a file
// of null size, and the byte as U+FFFD. A limit of 0 is raised to 1, and the numeric string "2" is
// accepted.
TEST_F(SystemToolsTest, ListDirectorySortsFoldersFirstAndSurvivesBadEntries) {
  file("b.txt", "12345");
  file("a.txt");
  stdfs::create_directory(root_ / "A");
  stdfs::create_symlink(root_ / "loop", root_ / "loop");  // cannot be examined
  stdfs::create_directory_symlink(root_ / "A", root_ / "z-link");
  file(std::string("bad-\xff-name"));
  const Json entries = json_of("list_directory", {{"path", root_.string()}});
  EXPECT_EQ(entries, Json::parse(R"([{"name": "A", "type": "dir", "bytes": null},
      {"name": "z-link", "type": "dir", "bytes": null},
      {"name": "a.txt", "type": "file", "bytes": 1},
      {"name": "b.txt", "type": "file", "bytes": 5},
      {"name": "bad-\ufffd-name", "type": "file", "bytes": 1},
      {"name": "loop", "type": "file", "bytes": null}])"));
  EXPECT_EQ(json_of("list_directory", {{"path", root_.string()}, {"limit", 0}}).size(), 1u);
  EXPECT_EQ(json_of("list_directory", {{"path", root_.string()}, {"limit", "2"}}).size(), 2u);
}

// A requested limit of 1000 is cut to 500, and the listing starts at "f0", the first name in
// string order.
TEST_F(SystemToolsTest, ListDirectoryOfAHugeFolderKeepsTheLimit) {
  for (int i = 0; i < 200000; ++i) touch(root_ / ("f" + std::to_string(i)));
  const Json entries = json_of("list_directory", {{"path", root_.string()}, {"limit", 1000}});
  EXPECT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries.front()["name"], "f0");
}

// CRLF and a lone CR both become LF, and an invalid byte becomes U+FFFD. With max_read_bytes at 4
// the 4-byte file is read and the 5-byte one is refused, so the limit is inclusive.
TEST_F(SystemToolsTest, ReadTextFile) {
  file("text.txt", "one\r\ntwo\rthree\n\xff");
  EXPECT_EQ(run("read_text_file", {{"path", (root_ / "text.txt").string()}}).content, "one\ntwo\nthree\n\uFFFD");

  settings_.policy.max_read_bytes = 4;
  reopen();
  file("five.txt", "12345");
  file("four.txt", "1234");
  EXPECT_EQ(run("read_text_file", {{"path", (root_ / "five.txt").string()}}).content, READ_TOO_LARGE_MESSAGE);
  EXPECT_EQ(run("read_text_file", {{"path", (root_ / "four.txt").string()}}).content, "1234");
}

// A FIFO, a folder, a missing path and /proc/self/environ all fail with the same not-a-file
// message, even though /proc is a read root. A sensitive name gets its own refusal, and a missing
// argument is reported by naming 'path'.
TEST_F(SystemToolsTest, ReadTextFileRefusesWhatIsNoFile) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  file("id_rsa", "KEY");
  const struct {
    std::string path;
    std::string_view message;
  } rows[] = {
      {(root_ / "pipe").string(), READ_NOT_A_FILE_MESSAGE},
      {root_.string(), READ_NOT_A_FILE_MESSAGE},
      {(root_ / "missing").string(), READ_NOT_A_FILE_MESSAGE},
      {"/proc/self/environ", READ_NOT_A_FILE_MESSAGE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const ToolResult result = run("read_text_file", {{"path", row.path}});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.content, row.message);
  }
  EXPECT_TRUE(run("read_text_file", {{"path", (root_ / "id_rsa").string()}}).content.starts_with("الملف حساس"));
  EXPECT_TRUE(run("read_text_file", Json::object()).content.ends_with("'path'"));
}

// No sensitive name may appear in the output for any glob, including a glob that names one
// directly or differs in case. The trailing dot and trailing space names check that the exclusion
// also covers names the system reads as sensitive ones.
TEST_F(SystemToolsTest, SearchFilesNeverPrintsSecrets) {
  file("notes.txt", "token-here\n");
  file("id_rsa", "token-here\n");
  file("server.KEY", "token-here\n");
  file("conf/secrets.json", "token-here\n");
  file(".ssh/config", "token-here\n");
  file("Credentials", "token-here\n");
  // Names the system reads as "id_rsa" and "server.key".
  file("keys/id_rsa.", "token-here\n");
  file("keys/server.key ", "token-here\n");
  for (const Json& glob : {Json(nullptr), Json("*"), Json("*.KEY"), Json("**/id_rsa")}) {
    SCOPED_TRACE(glob.dump());
    Json arguments{{"root", root_.string()}, {"pattern", "token"}};
    if (!glob.is_null()) arguments["glob"] = glob;
    const ToolResult result = run("search_files", arguments);
    EXPECT_TRUE(result.ok) << result.content;
    EXPECT_EQ(result.content.find("id_rsa"), std::string::npos) << result.content;
    EXPECT_EQ(result.content.find("server.KEY"), std::string::npos) << result.content;
    EXPECT_EQ(result.content.find("server.key"), std::string::npos) << result.content;
    EXPECT_EQ(result.content.find("secrets.json"), std::string::npos) << result.content;
    EXPECT_EQ(result.content.find(".ssh"), std::string::npos) << result.content;
    EXPECT_EQ(result.content.find("Credentials"), std::string::npos) << result.content;
  }
  // Results take the form path:line:text, shown by the one ordinary file that is allowed to
  // appear.
  EXPECT_NE(run("search_files", {{"root", root_.string()}, {"pattern", "token"}}).content.find("notes.txt:1:token-here"),
            std::string::npos);
}

// No match is a success with a fixed message. A pattern starting with "-" is searched for rather
// than read as an option. An invalid regex fails with an error that mentions it, and without rg on
// PATH the tool reports RG_MISSING_MESSAGE.
TEST_F(SystemToolsTest, SearchFilesOutcomes) {
  file("a.txt", "-dash line\nplain\n");
  const ToolResult none = run("search_files", {{"root", root_.string()}, {"pattern", "absent"}});
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.content, NO_RESULTS_MESSAGE);

  const ToolResult dash = run("search_files", {{"root", root_.string()}, {"pattern", "-dash"}});
  EXPECT_TRUE(dash.ok);
  EXPECT_NE(dash.content.find("1:-dash line"), std::string::npos);

  const ToolResult bad = run("search_files", {{"root", root_.string()}, {"pattern", "(unclosed"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.content.find("regex"), std::string::npos) << bad.content;

  home_.set_env("PATH", (home_.path() / "empty").string());
  EXPECT_EQ(run("search_files", {{"root", root_.string()}, {"pattern", "x"}}).content, RG_MISSING_MESSAGE);
}

// The arguments start with --no-config so no user configuration changes the search. The caller's
// glob precedes the exclusions because rg lets a later glob take precedence, and the exclusions
// use --iglob to match in any case. The tail "-e", pattern, "--", root passes even a pattern such
// as "-e" as the flag's value and ends option parsing before the root.
TEST_F(SystemToolsTest, SearchArgumentsPutTheSensitiveExclusionsAfterTheCallersGlob) {
  const std::string glob = "*.txt";
  const auto arguments = search_arguments("-e", &glob, "/data");
  const auto at = [&](const std::string& value) {
    return std::find(arguments.begin(), arguments.end(), value) - arguments.begin();
  };
  EXPECT_EQ(arguments.front(), "--no-config");
  EXPECT_LT(at("*.txt"), at("!id_rsa"));
  EXPECT_LT(at("*.txt"), at("!*.pem"));
  EXPECT_LT(at("*.txt"), at("!.ssh"));
  EXPECT_EQ(arguments[at("!*.pem") - 1], "--iglob");
  EXPECT_NE(at("--one-file-system"), static_cast<long>(arguments.size()));
  EXPECT_EQ(std::vector<std::string>(arguments.end() - 4, arguments.end()),
            (std::vector<std::string>{"-e", "-e", "--", "/data"}));
}

// A wildcard query matches whole names and a plain query matches substrings, both without regard
// to case. Entries under node_modules and .git are never reported. Unlike search_files, the walk
// does list a sensitive name such as id_rsa.
TEST_F(SystemToolsTest, FindFilesByWildcardAndSubstring) {
  file("docs/report.pdf");
  stdfs::create_directories(root_ / "ports");
  file("node_modules/report.pdf");
  file(".git/report.pdf");
  file("keys/id_rsa");
  EXPECT_EQ(found({{"root", root_.string()}, {"query", "*.PDF"}}), std::vector<std::string>{"docs/report.pdf:file"});
  EXPECT_EQ(found({{"root", root_.string()}, {"query", "port"}}),
            (std::vector<std::string>{"docs/report.pdf:file", "ports:dir"}));
  EXPECT_EQ(found({{"root", root_.string()}, {"query", "port"}, {"kind", "dir"}}),
            std::vector<std::string>{"ports:dir"});
  EXPECT_EQ(found({{"root", root_.string()}, {"query", "node"}}), std::vector<std::string>{});
  EXPECT_EQ(found({{"root", root_.string()}, {"query", "ID_RSA"}}), std::vector<std::string>{"keys/id_rsa:file"});
}

// A limit of 0 becomes 1 and marks the result as truncated, while a limit above the count returns
// all five untruncated. Links to folders are listed as folders but not entered, so the link back
// to root causes no cycle and inside.md is found only under real.
TEST_F(SystemToolsTest, FindFilesLimitsAndLinks) {
  for (int i = 0; i < 5; ++i) file("f" + std::to_string(i) + ".txt");
  const ToolResult one = run("find_files", {{"root", root_.string()}, {"query", "txt"}, {"limit", 0}});
  EXPECT_EQ(json::parse(one.content).size(), 1u);
  EXPECT_EQ(one.metadata["truncated"], true);
  const ToolResult all = run("find_files", {{"root", root_.string()}, {"query", "txt"}, {"limit", 1000}});
  EXPECT_EQ(all.metadata["matches"], 5);
  EXPECT_EQ(all.metadata["truncated"], false);

  file("real/inside.md");
  stdfs::create_directory_symlink(root_ / "real", root_ / "linked");
  stdfs::create_directory_symlink(root_, root_ / "real" / "back");  // a cycle, were links entered
  EXPECT_EQ(found({{"root", root_.string()}, {"query", "*"}, {"kind", "dir"}}),
            (std::vector<std::string>{"linked:dir", "real/back:dir", "real:dir"}));
  EXPECT_EQ(found({{"root", root_.string()}, {"query", "inside"}}), std::vector<std::string>{"real/inside.md:file"});
}

// A blank query and an unknown kind each have a fixed message, and a non-numeric limit gives an
// integer-conversion message; an unclosed "[" is not an error.
TEST_F(SystemToolsTest, FindFilesBadInput) {
  const struct {
    Json arguments;
    std::string message;
  } rows[] = {
      {{{"root", root_.string()}, {"query", "  "}}, std::string(EMPTY_QUERY_MESSAGE)},
      {{{"root", root_.string()}, {"query", "x"}, {"kind", "folder"}}, std::string(BAD_KIND_MESSAGE)},
      {{{"root", root_.string()}, {"query", "x"}, {"limit", "many"}}, "invalid literal for int() with base 10: 'many'"},
      {{{"root", root_.string()}, {"query", "[unclosed"}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arguments.dump());
    const ToolResult result = run("find_files", row.arguments);
    if (row.message.empty()) {
      EXPECT_TRUE(result.ok);  // a "[" without "]" stands for itself
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.content, row.message);
    }
  }
}

// The file sits about as deep as a path can name, so finding it checks that the walk reaches any
// such depth.
TEST_F(SystemToolsTest, FindFilesWalksDeepNestingWithoutRecursion) {
  std::ofstream(nest() / "bottom.txt");
  EXPECT_EQ(json_of("find_files", {{"root", root_.string()}, {"query", "bottom"}}).size(), 1u);
}

// Brackets take a set, a range or a "!" negation. A "]" right after "[" is a member, and an
// unclosed "[" matches itself. "?" matches the two-byte ت, so matching works on code points rather
// than bytes, and "*" matches the empty name.
TEST(WildcardMatch, Table) {
  const struct {
    std::string pattern;
    std::string name;
    bool matches;
  } rows[] = {
      {"*.pdf", "report.pdf", true},  {"*.pdf", "report.pdf.txt", false}, {"r?port*", "report.pdf", true},
      {"[rs]*", "report", true},      {"[!rs]*", "report", false},        {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},        {"[]]x", "]x", true},               {"[x", "[x", true},
      {"*", "", true},                {"a*b*c", "aXbYc", true},           {"a*b*c", "aXbY", false},
      {"?", "ت", true},               {"*ملف*", "هذا ملف مهم", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern + " / " + row.name);
    EXPECT_EQ(wildcard_match(row.pattern, row.name), row.matches);
  }
}

// The fake program answers "list" on stdout and anything else on stderr. The tool joins both
// outputs with a blank line, so stderr text is kept. Without the program on PATH the call fails
// and names it.
TEST_F(SystemToolsTest, SystemStatusRunsBothListings) {
  fake_program("ollama", "if [ \"$1\" = list ]; then echo 'NAME llama3'; else echo 'nothing running' >&2; fi\n");
  const ToolResult result = run("system_status", Json::object());
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.content, "NAME llama3\n\nnothing running\n");

  home_.set_env("PATH", (home_.path() / "empty").string());
  const ToolResult missing = run("system_status", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.content.find("ollama"), std::string::npos);
}

// Model entries keep a fixed field order, and metadata reports the count and that only metadata
// was given. "chat" is not an accepted task type, and an array limit fails.
TEST_F(SystemToolsTest, ModelRecommendations) {
  const ToolResult models = run("recommend_local_models", {{"task_type", "coding"}, {"limit", 2}});
  ASSERT_TRUE(models.ok) << models.content;
  const Json content = json::parse(models.content);
  EXPECT_EQ(content["task_type"], "coding");
  EXPECT_EQ(content["models"].size(), 2u);
  std::vector<std::string> fields;
  for (const auto& [key, value] : content["models"][0].items()) fields.push_back(key);
  EXPECT_EQ(fields, (std::vector<std::string>{"id", "name", "license", "download_size_gb", "capabilities",
                                              "compatibility", "adaptive_score", "description_ar"}));
  EXPECT_EQ(models.metadata, (Json{{"count", 2}, {"metadata_only", true}}));
  EXPECT_EQ(run("recommend_local_models", {{"task_type", "chat"}}).content, BAD_TASK_TYPE_MESSAGE);
  EXPECT_FALSE(run("recommend_local_models", {{"limit", Json::array()}}).ok);
}

// The objective is trimmed before it is echoed. With no matching skill the strategy falls back to
// the general task type, the tools capability and no preferred tools, and a limit of 9 still
// yields at most five models.
TEST_F(SystemToolsTest, StrategyWithoutAMatchingSkill) {
  const ToolResult result = run("recommend_local_strategy", {{"objective", "  zzqx unmatched  "}, {"limit", 9}});
  ASSERT_TRUE(result.ok) << result.content;
  const Json content = json::parse(result.content);
  EXPECT_EQ(content["objective"], "zzqx unmatched");
  EXPECT_TRUE(content["skill"].is_null());
  EXPECT_EQ(content["task_type"], "general");
  EXPECT_EQ(content["required_capabilities"], Json::array({"tools"}));
  EXPECT_EQ(content["preferred_tools"], Json::array());
  EXPECT_EQ(content["policy"], "reviewed-skills-and-existing-approval-policy");
  EXPECT_LE(content["models"].size(), 5u);
  EXPECT_TRUE(result.metadata["skill"].is_null());
  EXPECT_EQ(run("recommend_local_strategy", {{"objective", " "}}).content, OBJECTIVE_REQUIRED_MESSAGE);
}

// remember without approval asks for it through metadata. The approved call stores the text, with
// a tags string included, and recall then returns that text once for a word within it.
TEST_F(SystemToolsTest, SkillsAndMemory) {
  const ToolResult skills = run("list_local_skills", Json::object());
  ASSERT_TRUE(skills.ok);
  EXPECT_EQ(skills.metadata["count"], json::parse(skills.content)["skills"].size());
  EXPECT_EQ(skills.metadata["reviewed"], true);

  EXPECT_TRUE(run("remember", {{"text", "the blue notebook"}}).metadata["approval_required"].get<bool>());
  EXPECT_EQ(run("remember", {{"text", "the blue notebook"}, {"tags", "colour"}}, true).content, REMEMBERED_MESSAGE);
  EXPECT_EQ(json::parse(run("recall", {{"query", "notebook"}}).content), Json::array({"the blue notebook"}));
}

}  // namespace
}  // namespace zorvik
