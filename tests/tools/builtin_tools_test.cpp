/*
 * Checks the built-in tool catalogue and how it is registered. The catalogue tests read
 * builtin_tool_specs and builtin_tool_spec directly, and cover four things: the order and count of
 * the names, the exact text of selected rows, the structure every parameter schema must follow,
 * and which tools are rated "confirm". The registration tests build a ToolRegistry over a
 * MemoryStore in a temporary home, pass it maps of handlers through register_builtin_tools, and
 * read back the registry's specs. They show that only catalogued names with a handler are
 * registered, in catalogue order, and that an uncatalogued name raises ValidationError.
 */
#include "zorvik/tools/builtin_tools.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fakes/temp_home.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/tools/file_workspace.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik {
namespace {

// Every catalogue name, in the exact order builtin_tool_specs returns them. Adding, removing or
// moving a tool means editing this list and BUILTIN_TOOL_COUNT together.
const std::vector<std::string> CATALOGUE_ORDER = {
    "list_drives",           "known_folders",          "analyze_drive",
    "list_directory",        "read_text_file",         "search_files",
    "find_files",            "system_status",          "hardware_profile",
    "recommend_local_models", "list_local_skills",     "recommend_local_strategy",
    "web_fetch",             "web_search",             "official_docs_search",
    "parallel_web_research", "fetch_web_pages",        "deep_research_report",
    "run_windows_command",   "run_command",            "remember",
    "recall",                "project_overview",       "read_project_context",
    "git_status",            "preview_file_change",    "apply_file_change",
    "create_directory",      "write_text_file",        "replace_text",
    "inspect_code_project",  "index_repository",       "prepare_repository_context",
    "search_repository",     "build_repository_context", "discover_project_commands",
    "run_project_command",   "project_quality_plan",   "run_project_quality_checks",
    "preview_patch",         "apply_reviewed_patch",   "project_diff",
    "rename_path",           "create_isolated_worktree", "remove_isolated_worktree",
    "preview_worktree_merge", "apply_worktree_merge",
};

// Comparing whole vectors pins both membership and order; the size check then ties
// BUILTIN_TOOL_COUNT to the same list.
TEST(BuiltinToolsTest, CatalogueHoldsTheToolsInOrder) {
  std::vector<std::string> names;
  for (const ToolSpec& spec : builtin_tool_specs()) names.push_back(spec.name);
  EXPECT_EQ(names, CATALOGUE_ORDER);
  EXPECT_EQ(builtin_tool_specs().size(), BUILTIN_TOOL_COUNT);
}

// Rows written out in full, as models receive them.
TEST(BuiltinToolsTest, SpotCheckedRowsMatchExactly) {
  // Each expected row holds the name, the description text, the parameter schema parsed from
  // literal JSON, and the risk, which is "safe" or "confirm". The literal key order of each schema
  // is the order the comparison below expects.
  const std::vector<ToolSpec> expected = {
      ToolSpec("list_drives", "عرض أقراص الجهاز المتاحة والسعة والمساحة الحرة ونطاق السماح دون قراءة الملفات",
               Json::parse(R"({"type": "object", "properties": {}})"), "safe"),
      ToolSpec("find_files", "العثور على ملفات ومجلدات بالاسم داخل قرص أو جذر مسموح دون قراءة محتواها",
               Json::parse(R"({"type": "object", "properties": {
                 "root": {"type": "string"}, "query": {"type": "string"},
                 "kind": {"type": "string", "enum": ["any", "file", "dir"], "default": "any"},
                 "limit": {"type": "integer", "default": 100, "minimum": 1, "maximum": 500}},
                 "required": ["root", "query"]})"),
               "safe"),
      ToolSpec("parallel_web_research",
               "تشغيل 2 إلى 6 استعلامات بحث مستقلة بالتوازي لمقارنة موضوع أو جمع أحدث المعلومات بسرعة",
               Json::parse(R"({"type": "object", "properties": {
                 "queries": {"type": "array", "items": {"type": "string"}, "minItems": 2, "maxItems": 6},
                 "recency": {"type": "string", "enum": ["day", "week", "month", "year"]},
                 "domains": {"type": "array", "items": {"type": "string"}},
                 "official_only": {"type": "boolean", "default": false},
                 "max_results_each": {"type": "integer", "default": 4}},
                 "required": ["queries"]})"),
               "safe"),
      ToolSpec("run_windows_command",
               "تنفيذ أمر Windows حقيقي عبر cmd.exe أو PowerShell في مجلد مسموح. الأوامر التدميرية محظورة وكل أمر "
               "مؤثر يحتاج موافقة",
               Json::parse(R"({"type": "object", "properties": {
                 "command": {"type": "string"}, "cwd": {"type": "string"},
                 "shell": {"type": "string", "enum": ["cmd", "powershell"], "default": "cmd"},
                 "timeout_seconds": {"type": "integer", "default": 60, "minimum": 1, "maximum": 300}},
                 "required": ["command"]})"),
               "confirm"),
      ToolSpec("preview_file_change",
               "معاينة إنشاء أو تعديل ملف UTF-8 نصي أو برمجي أو JSON/JSONL/CSV/TSV/XML/TOML. لا يكتب شيئاً ويعيد "
               "change_id وفرقاً للمراجعة، ويختار اسماً مرقماً آمناً إذا كان ملف create موجوداً",
               Json::parse(R"({"type": "object", "properties": {
                 "path": {"type": "string"},
                 "operation": {"type": "string", "enum": ["create", "overwrite", "append", "replace"]},
                 "content": {"type": "string"}, "old_text": {"type": "string"}, "new_text": {"type": "string"},
                 "format": {"type": "string",
                            "enum": ["auto", "text", "json", "jsonl", "csv", "tsv", "xml", "toml"],
                            "default": "auto"}},
                 "required": ["path", "operation"]})"),
               "safe"),
      ToolSpec("write_text_file",
               "إنشاء ملاحظة نصية بسيطة داخل جذور الكتابة بعد موافقة. لتغييرات الكود استخدم preview_patch",
               Json::parse(R"({"type": "object", "properties": {
                 "path": {"type": "string"}, "content": {"type": "string"},
                 "overwrite": {"type": "boolean", "default": false}},
                 "required": ["path", "content"]})"),
               "confirm"),
      ToolSpec("apply_worktree_merge", "دمج Worktree سبق فحصه، مع إلغاء تلقائي آمن إذا ظهر تعارض جديد",
               Json::parse(R"({"type": "object", "properties": {"merge_id": {"type": "string"}},
                 "required": ["merge_id"]})"),
               "confirm"),
  };
  // SCOPED_TRACE prefixes every failure inside this loop with the tool name.
  for (const ToolSpec& row : expected) {
    SCOPED_TRACE(row.name);
    const auto spec = builtin_tool_spec(row.name);
    // ASSERT returns from the whole test body, so one uncatalogued row stops the later rows from
    // being checked.
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->description, row.description);
    // Key order matters: the schema is sent to models as written.
    EXPECT_EQ(spec->parameters.dump(), row.parameters.dump());
    EXPECT_EQ(spec->risk, row.risk);
  }
  // A name outside the catalogue yields an empty optional rather than throwing.
  EXPECT_FALSE(builtin_tool_spec("mcp_call_tool").has_value());
}

// Checks rules that every schema must keep, so a newly added tool is held to them without a row of
// its own.
TEST(BuiltinToolsTest, EverySchemaHasTheCatalogueShape) {
  // Exactly these tools must be rated "confirm"; every other catalogue tool must be "safe", so a
  // new tool that writes or runs anything needs an entry here.
  const std::set<std::string> confirm = {
      "run_windows_command",   "run_command",  "remember",     "apply_file_change",       "create_directory",
      "write_text_file",       "replace_text", "run_project_command", "run_project_quality_checks",
      "apply_reviewed_patch",  "rename_path",  "create_isolated_worktree", "remove_isolated_worktree",
      "apply_worktree_merge"};
  // The only keys a parameter may carry; anything else, such as "description" or a nested
  // "properties", fails the check below.
  const std::set<std::string> keywords = {"type", "items", "enum", "default", "minimum", "maximum", "minItems", "maxItems"};
  for (const ToolSpec& spec : builtin_tool_specs()) {
    SCOPED_TRACE(spec.name);
    EXPECT_FALSE(spec.description.empty());
    EXPECT_EQ(spec.risk, confirm.contains(spec.name) ? "confirm" : "safe");
    const Json& schema = spec.parameters;
    ASSERT_EQ(schema["type"], "object");
    ASSERT_TRUE(schema["properties"].is_object());
    // "type" must come first among the schema's keys, which only holds if the Json type keeps
    // insertion order.
    EXPECT_EQ(schema.begin().key(), "type");
    std::vector<std::string> names;
    for (const auto& [name, parameter] : schema["properties"].items()) {
      SCOPED_TRACE(name);
      names.push_back(name);
      // A parameter without "type" yields an empty string here, which then fails the allowed-type
      // check.
      const std::string type = parameter.value("type", "");
      EXPECT_TRUE(type == "string" || type == "integer" || type == "boolean" || type == "array");
      // "items" appears exactly when the type is "array", and array items are always plain
      // strings.
      EXPECT_EQ(parameter.contains("items"), type == "array");
      if (type == "array") {
        EXPECT_EQ(parameter["items"], Json({{"type", "string"}}));
      }
      for (const auto& [keyword, value] : parameter.items()) EXPECT_TRUE(keywords.contains(keyword)) << keyword;
      // An integer default must be stored as a JSON integer: 100 passes, 100.0 would not.
      if (parameter.contains("default") && type == "integer") {
        EXPECT_TRUE(parameter["default"].is_number_integer());
      }
      // A default must be one of its enum values, e.g. find_files has kind default "any" in
      // ["any", "file", "dir"].
      if (parameter.contains("enum") && parameter.contains("default")) {
        const Json& allowed = parameter["enum"];
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), parameter["default"]), allowed.end());
      }
    }
    // Schemas without a "required" list skip the order check.
    if (!schema.contains("required")) continue;
    // Required names are listed, non-empty, and keep the parameter order.
    const Json& required = schema["required"];
    ASSERT_FALSE(required.empty());
    // position is the index just past the last match, and each search starts there. The required
    // names must therefore appear in property order. For find_files (root, query, kind, limit),
    // "root" is found at 0 so position becomes 1, then "query" is found at 1. A list [query, root]
    // would fail, because the search for "root" starts at 2. A repeated name fails for the same
    // reason.
    std::size_t position = 0;
    for (const Json& name : required) {
      const auto found = std::find(names.begin() + static_cast<long>(position), names.end(), name.get<std::string>());
      ASSERT_NE(found, names.end()) << name;
      position = static_cast<std::size_t>(found - names.begin()) + 1;
    }
  }
}

// The fixture sets the project root to the temporary home, opens a store with its database and
// audit log inside that home, and builds an empty registry. Members are destroyed in reverse
// order, so registry_ and store_ go before home_ removes the folder. policy_ is declared after
// settings_, so its initializer reads an already constructed settings_.policy.
class BuiltinRegistrationTest : public ::testing::Test {
 protected:
  BuiltinRegistrationTest() {
    settings_.project_root = home_.path();
    store_ = MemoryStore::open({.database = home_.path() / "data" / "zorvik.db",
                                .audit_log = home_.path() / "logs" / "audit.jsonl"});
    registry_ = std::make_unique<ToolRegistry>(settings_, policy_, *store_);
  }

  // Names come back in the registry's own order, which the tests compare against catalogue order.
  std::vector<std::string> registered_names() const {
    std::vector<std::string> names;
    for (const ToolSpec& spec : registry_->specs()) names.push_back(spec.name);
    return names;
  }

  testing::TempHome home_;
  Settings settings_;
  PolicyEngine policy_{settings_.policy};
  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<ToolRegistry> registry_;
};

TEST_F(BuiltinRegistrationTest, RegistersOnlyToolsWithHandlersInCatalogueOrder) {
  // The stub ignores its arguments and stop token and always succeeds with "ran", so the tests can
  // tell that the registry routed the call to this handler.
  const ToolHandler handler = [](const Json&, std::stop_token) { return ToolResult(true, "ran"); };
  register_builtin_tools(*registry_, {{"replace_text", handler}, {"list_drives", handler}, {"recall", handler}});
  // Only the three names given handlers are registered, in catalogue order: list_drives, recall,
  // replace_text.
  EXPECT_EQ(registered_names(), (std::vector<std::string>{"list_drives", "recall", "replace_text"}));
  EXPECT_EQ(registry_->execute("list_drives", Json::object()).content, "ran");

  // A name one letter short of a catalogue entry is rejected with ValidationError.
  EXPECT_THROW(register_builtin_tools(*registry_, {{"list_drive", handler}}), ValidationError);
  // The failed registration leaves nothing behind under the rejected name.
  EXPECT_FALSE(registry_->get("list_drive").has_value());
}

TEST_F(BuiltinRegistrationTest, WorkspaceToolsCarryTheCatalogueSpecs) {
  FileWorkspace workspace(settings_, policy_);
  // The handler map from FileWorkspace decides which tools appear; their specs come from the
  // catalogue.
  register_builtin_tools(*registry_, workspace.tool_handlers());
  EXPECT_EQ(registered_names(), (std::vector<std::string>{"preview_file_change", "apply_file_change",
                                                          "create_directory", "write_text_file", "replace_text"}));
  for (const ToolSpec& spec : registry_->specs()) {
    SCOPED_TRACE(spec.name);
    const auto catalogued = builtin_tool_spec(spec.name);
    ASSERT_TRUE(catalogued.has_value());
    // Both equality and the dumped text are checked, so the schema's key order must also match the
    // catalogue.
    EXPECT_EQ(spec, *catalogued);
    EXPECT_EQ(spec.parameters.dump(), catalogued->parameters.dump());
  }
}

}  // namespace
}  // namespace zorvik
