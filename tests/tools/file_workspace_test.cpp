/*
 * Checks FileWorkspace, which turns a requested text-file edit into a preview held under a change
 * id and writes that plan only when apply is called with the id. It also checks the direct write,
 * replace and directory calls, and the tool handlers a registry exposes. The fixture makes a
 * "work" folder in a fresh home the single read and write root, next to an "outside" folder that
 * no root covers. Policy and workspace are built on shared settings, so tests can change limits
 * afterwards. Tests follow preview, apply and backups, check that a refusal leaves neither a plan
 * nor a file, and race two threads on apply.
 */
#include "zorvik/tools/file_workspace.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <barrier>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fakes/temp_home.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/persistence/memory_store.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;
using namespace std::string_literals;

// A workspace whose write root is "work" in a fresh application home, beside
// a folder "outside" that no root covers.
class FileWorkspaceTest : public ::testing::Test {
 protected:
  FileWorkspaceTest() {
    root_ = home_.path() / "work";
    stdfs::create_directories(root_);
    stdfs::create_directories(home_.path() / "outside");
    // The backup tests expect backups in this home's data/file-backups folder, next to the root.
    settings_.project_root = home_.path();
    settings_.policy.read_roots = {root_};
    settings_.policy.write_roots = {root_};
  }

  // Writes in binary mode, so CR LF endings and bytes that are not UTF-8 reach the disk unchanged.
  // Returns the full path for later reads.
  stdfs::path write(const std::string& relative, const std::string& bytes) const {
    const stdfs::path path = root_ / relative;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string read(const stdfs::path& path) { return fs::read_file(path); }

  // The request fields follow this order: path, operation, content, old_text, new_text, format.
  // With "auto" the workspace chooses the format from the file name, as the accepted-format cases
  // show.
  FilePreview preview(const std::string& relative, const std::string& operation, const std::string& content = "",
                      const std::string& old_text = "", const std::string& new_text = "",
                      const std::string& format = "auto") {
    return workspace_.preview({root_ / relative, operation, content, old_text, new_text, format});
  }

  // The names below the root and the backup root, to show that nothing was
  // written.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    for (const stdfs::path& top : {root_, workspace_.backup_root()}) {
      if (!stdfs::exists(top)) continue;
      for (const auto& entry : stdfs::recursive_directory_iterator(top)) names.push_back(entry.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Only these two error types are turned into their message. "no refusal" marks a call that
  // succeeded, and the concurrency tests count it as a success.
  static std::string refusal(const std::function<void()>& action) {
    try {
      action();
    } catch (const ValidationError& error) {
      return error.what();
    } catch (const OsError& error) {
      return error.what();
    }
    return "no refusal";
  }

  // Declaration order matters: settings_ must exist before policy_ and workspace_ are built from
  // it, and home_ is destroyed last.
  testing::TempHome home_;
  stdfs::path root_;
  Settings settings_;
  PolicyEngine policy_{settings_.policy};
  FileWorkspace workspace_{settings_, policy_};
};

// The operation is given in capitals and comes back in lower case. The 11 bytes are 5 for "hello",
// 1 for the line end and 5 for "world". A new file is compared against /dev/null, so the hunk
// header reads -0,0 +1,2.
TEST_F(FileWorkspaceTest, PreviewPlansWithoutWritingAndApplyWritesThePlan) {
  const FilePreview planned = preview("notes/today.md", "CREATE", "hello\nworld");
  const stdfs::path target = root_ / "notes" / "today.md";
  EXPECT_FALSE(stdfs::exists(root_ / "notes"));
  EXPECT_EQ(planned.change_id.size(), 36u);
  EXPECT_EQ(planned.path, target);
  EXPECT_EQ(planned.requested_path, target);
  EXPECT_FALSE(planned.collision_renamed);
  EXPECT_EQ(planned.operation, "create");
  EXPECT_EQ(planned.format, "text");
  EXPECT_FALSE(planned.exists);
  EXPECT_EQ(planned.bytes, 11u);
  EXPECT_EQ(planned.lines, 2u);
  EXPECT_EQ(planned.added_lines, 2u);
  EXPECT_EQ(planned.removed_lines, 0u);
  EXPECT_EQ(planned.diff, "--- /dev/null\n+++ " + target.string() + "\n@@ -0,0 +1,2 @@\n+hello\n+world");
  EXPECT_EQ(workspace_.pending_count(), 1u);

  const Json record = planned.to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"change_id", "path", "requested_path", "collision_renamed", "operation",
                                            "format", "exists", "bytes", "lines", "added_lines", "removed_lines",
                                            "diff"}));

  // Applying removes the plan, so a second apply with the same id is refused just as an id that
  // never existed is.
  const FileApplyResult applied = workspace_.apply(planned.change_id);
  EXPECT_EQ(read(target), "hello\nworld");
  EXPECT_EQ(applied.path, target);
  EXPECT_EQ(applied.bytes, 11u);
  EXPECT_FALSE(applied.backup.has_value());
  // Comparing dumps rather than values also checks the key order and that a missing backup becomes
  // null.
  EXPECT_EQ(applied.to_json().dump(), Json::parse(R"({"path": ")" + target.string() +
                                                  R"(", "operation": "create", "format": "text", "bytes": 11,
                                                  "backup": null})")
                                          .dump());
  EXPECT_EQ(workspace_.pending_count(), 0u);
  EXPECT_EQ(refusal([&] { workspace_.apply(planned.change_id); }), UNKNOWN_CHANGE_MESSAGE);
  EXPECT_EQ(refusal([&] { workspace_.apply("no-such-change"); }), UNKNOWN_CHANGE_MESSAGE);
}

// "notes.md" and "notes (2).md" are both taken, so the plan moves on to "notes (3).md". It is new,
// hence exists is false and the diff starts from /dev/null. The requested name stays recorded and
// its file is left as it was.
TEST_F(FileWorkspaceTest, CreateOfATakenNameChoosesTheNextFreeNumber) {
  write("notes.md", "old\n");
  write("notes (2).md", "older\n");
  const FilePreview planned = preview("notes.md", "create", "new\n");
  EXPECT_EQ(planned.path, root_ / "notes (3).md");
  EXPECT_EQ(planned.requested_path, root_ / "notes.md");
  EXPECT_TRUE(planned.collision_renamed);
  EXPECT_FALSE(planned.exists);
  EXPECT_TRUE(planned.diff.starts_with("--- /dev/null\n"));
  workspace_.apply(planned.change_id);
  EXPECT_EQ(read(root_ / "notes (3).md"), "new\n");
  EXPECT_EQ(read(root_ / "notes.md"), "old\n");
}

// Append adds one line end only when the existing text lacks a final one: "a" plus "b" and "a\n"
// plus "b" both give "a\nb". An empty file gets no leading line end. CR LF and a lone CR become LF
// before the append.
TEST_F(FileWorkspaceTest, OperationsComputeTheNewText) {
  struct Case {
    std::string name;
    std::optional<std::string> existing;
    std::string operation, content, old_text, new_text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"append after a text without a final line end", "a", "append", "b", "", "", "a\nb"},
      {"append after a final line end", "a\n", "append", "b", "", "", "a\nb"},
      {"append to an empty file", "", "append", "b", "", "", "b"},
      {"replace one occurrence", "one two three\n", "replace", "", "two", "2", "one 2 three\n"},
      {"overwrite", "old\n", "overwrite", "new\n", "", "", "new\n"},
      {"overwrite of a missing file creates it", std::nullopt, "overwrite", "new\n", "", "", "new\n"},
      {"CR LF and lone CR are read as LF", "a\r\nb\rc", "append", "d", "", "", "a\nb\nc\nd"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The case's index in the vector, found by pointer difference, gives each row its own file, so
    // one row never sees another's result.
    const std::string name = "case " + std::to_string(&row - cases.data()) + ".txt";
    if (row.existing) write(name, *row.existing);
    const FilePreview planned = preview(name, row.operation, row.content, row.old_text, row.new_text);
    EXPECT_EQ(planned.exists, row.existing.has_value());
    workspace_.apply(planned.change_id);
    EXPECT_EQ(read(root_ / name), row.expected);
  }
}

TEST_F(FileWorkspaceTest, RefusalsLeaveNoPlanAndNoFile) {
  write("two.txt", "x and x\n");
  write("plain.txt", "text\n");
  write("folder.txt/inner.txt", "x");
  write("latin1.txt", "caf\xe9\n");
  write("big.txt", std::string(settings_.policy.max_read_bytes + 1, 'a'));
  stdfs::create_directory_symlink(home_.path() / "outside", root_ / "escape");
  // Under the limit as written, past it once indented.
  std::string compact_json = "[1";
  while (static_cast<long long>(compact_json.size()) < settings_.policy.max_read_bytes - 10) compact_json += ",1";
  compact_json += "]";
  struct Case {
    std::string name;
    stdfs::path path;
    std::string operation, content, old_text, format;
    // "…" takes three bytes in UTF-8, which is why the check below cuts exactly three bytes to get
    // the prefix.
    std::string expected;  // the message, or its start when it ends with "…"
  };
  // The s suffix on the NUL case keeps the zero byte in the std::string, where a plain literal
  // would stop at it. In the link case the message names the path under "outside", so the target
  // is resolved through the link before the root check. The capitalised .DOCX name and the name
  // ending in a dot are both refused as not text.
  const std::vector<Case> cases = {
      {"unknown operation", root_ / "a.txt", "delete", "", "", "auto", std::string(BAD_OPERATION_MESSAGE)},
      {"binary file kind", root_ / "photo.png", "create", "x", "", "auto", std::string(NOT_TEXT_TYPE_MESSAGE)},
      {"document kind", root_ / "report.DOCX", "create", "x", "", "auto", std::string(NOT_TEXT_TYPE_MESSAGE)},
      {"name ending in a dot", root_ / "notes.", "create", "x", "", "auto", std::string(NOT_TEXT_TYPE_MESSAGE)},
      {"outside the write roots", home_.path() / "outside" / "a.txt", "create", "x", "", "auto",
       "المسار خارج جذور الكتابة المسموحة: " + (home_.path() / "outside" / "a.txt").string()},
      {"a link inside the root that leads out", root_ / "escape" / "a.txt", "create", "x", "", "auto",
       "المسار خارج جذور الكتابة المسموحة: " + (home_.path() / "outside" / "a.txt").string()},
      {"secret file", root_ / ".env", "create", "KEY=1", "", "auto", "الملف حساس ومحظور افتراضياً: .env"},
      {"secret folder", root_ / ".ssh" / "config.txt", "create", "x", "", "auto", "المسار حساس ومحظور افتراضياً"},
      {"a directory where a file is expected", root_ / "folder.txt", "overwrite", "x", "", "auto",
       std::string(NOT_A_FILE_MESSAGE)},
      {"append to a missing file", root_ / "missing.txt", "append", "x", "", "auto",
       std::string(MISSING_FOR_OPERATION_MESSAGE)},
      {"replace without old text", root_ / "plain.txt", "replace", "", "", "auto",
       std::string(OLD_TEXT_REQUIRED_MESSAGE)},
      {"old text found twice", root_ / "two.txt", "replace", "", "x", "auto",
       std::string(OLD_TEXT_COUNT_MESSAGE) + "2"},
      {"old text not found", root_ / "plain.txt", "replace", "", "absent", "auto",
       std::string(OLD_TEXT_COUNT_MESSAGE) + "0"},
      {"unknown format", root_ / "a.txt", "create", "x", "", "yaml", std::string(UNSUPPORTED_FORMAT_MESSAGE)},
      {"NUL in the content", root_ / "a.txt", "create", "a\0b"s, "", "auto", std::string(BINARY_CONTENT_MESSAGE)},
      {"invalid JSON", root_ / "a.json", "create", "{\"a\": }", "", "auto", "parse error at line 1, column 7…"},
      {"JSON forced on a text file", root_ / "a.txt", "create", "not json", "", "JSON", "parse error…"},
      {"broken third JSON line", root_ / "a.jsonl", "create", "{\"a\": 1}\n\n{oops\n[]\n", "", "auto",
       "JSONL غير صالح في السطر 3"},
      {"uneven CSV rows", root_ / "a.csv", "create", "a,b,c\n1,2,3\n\n1,2,3,4\n", "", "auto",
       "عدد الأعمدة غير متساوٍ في .csv"},
      {"uneven TSV rows named by format", root_ / "data", "create", "a\tb\n1\n", "", "tsv",
       "عدد الأعمدة غير متساوٍ في tsv"},
      {"unclosed XML", root_ / "a.xml", "create", "<a><b></a>", "", "auto", "XML غير صالح: …"},
      {"two XML roots", root_ / "a.xml", "create", "<a/><b/>", "", "auto", "XML غير صالح: …"},
      {"text beside the XML root", root_ / "a.xml", "create", "<a/>tail", "", "auto", "XML غير صالح: …"},
      {"invalid TOML", root_ / "a.toml", "create", "key = \n", "", "auto", "TOML غير صالح: …"},
      {"repeated XML attribute", root_ / "a.xml", "create", "<a x=\"1\" x=\"2\"/>", "", "auto", "XML غير صالح: …"},
      {"duplicate TOML key", root_ / "a.toml", "create", "a = 1\na = 2\n", "", "auto", "TOML غير صالح: …"},
      {"content past the limit", root_ / "a.txt", "create", std::string(settings_.policy.max_read_bytes + 1, 'x'),
       "", "auto", std::string(RESULT_TOO_LARGE_MESSAGE)},
      {"JSON that grows past the limit when indented", root_ / "a.json", "create", compact_json, "", "auto",
       std::string(RESULT_TOO_LARGE_MESSAGE)},
      {"existing file past the limit", root_ / "big.txt", "append", "x", "", "auto",
       std::string(FILE_TOO_LARGE_MESSAGE)},
      {"existing file not UTF-8", root_ / "latin1.txt", "append", "x", "", "auto", std::string(NOT_UTF8_MESSAGE)},
  };
  const std::vector<std::string> before = tree();
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string message = refusal([&] {
      workspace_.preview({row.path, row.operation, row.content, row.old_text, "", row.format});
    });
    if (row.expected.ends_with("…")) {
      EXPECT_TRUE(message.starts_with(row.expected.substr(0, row.expected.size() - 3))) << message;
      // With a prefix match alone, a preview that threw nothing would not be shown failing; this
      // check rules that out.
      EXPECT_NE(message, "no refusal");
    } else {
      EXPECT_EQ(message, row.expected);
    }
  }
  // Refused previews keep no plan, and the tree snapshot shows no file, folder or backup was made.
  EXPECT_EQ(workspace_.pending_count(), 0u);
  EXPECT_EQ(tree(), before);
}

// The small file is now "hi\n", 3 bytes. At a limit of 3 it passes, and the 4-byte file is
// refused. So a file equal to the limit is accepted and only a larger one is refused.
TEST_F(FileWorkspaceTest, ReadingFollowsTheFileNotTheLimit) {
  write("small.txt", "hello\n");
  // A limit far beyond any memory: the 6-byte file is read as it is.
  settings_.policy.max_read_bytes = std::numeric_limits<long long>::max();
  EXPECT_EQ(preview("small.txt", "append", "more\n").added_lines, 1u);
  // replace_text writes at once without a preview, and obeys the same read limit.
  EXPECT_NO_THROW(workspace_.replace_text(root_ / "small.txt", "hello", "hi"));
  EXPECT_EQ(read(root_ / "small.txt"), "hi\n");
  // A negative limit admits nothing, as a file that is too large.
  settings_.policy.max_read_bytes = -5;
  EXPECT_EQ(refusal([&] { preview("small.txt", "append", "x"); }), FILE_TOO_LARGE_MESSAGE);
  EXPECT_EQ(refusal([&] { workspace_.replace_text(root_ / "small.txt", "hi", "x"); }), FILE_TOO_LARGE_MESSAGE);
  EXPECT_EQ(read(root_ / "small.txt"), "hi\n");
  // Exactly at the limit passes; one byte past it does not.
  settings_.policy.max_read_bytes = 3;
  EXPECT_NO_THROW(preview("small.txt", "append", ""));
  write("four.txt", "abcd");
  EXPECT_EQ(refusal([&] { preview("four.txt", "append", ""); }), FILE_TOO_LARGE_MESSAGE);
}

// JSON is written with two-space indents, a final line end and its keys in the order given, not
// sorted. Non-ASCII text stays unescaped, and an empty object stays "{}".
TEST_F(FileWorkspaceTest, FormatsAreValidatedAndJsonIsRewrittenInItsOwnOrder) {
  const FilePreview data = preview("data.json", "create", R"({"b": 1, "a": {"ü": [1, 2.5, "نص"]}, "e": {}})");
  workspace_.apply(data.change_id);
  EXPECT_EQ(read(root_ / "data.json"),
            "{\n  \"b\": 1,\n  \"a\": {\n    \"ü\": [\n      1,\n      2.5,\n      \"نص\"\n    ]\n  },\n"
            "  \"e\": {}\n}\n");
  EXPECT_EQ(data.format, "json");

  // Integers past 64 bits stay exact; duplicate keys keep the last value in
  // the first place.
  const FilePreview big = preview("big.json", "create",
                                  R"({"id": 123456789012345678901234567890, "x": 1.50, "d": 1, "n": [-98765432109876543210], "d": 2})");
  workspace_.apply(big.change_id);
  EXPECT_EQ(read(root_ / "big.json"),
            "{\n  \"id\": 123456789012345678901234567890,\n  \"x\": 1.5,\n  \"d\": 2,\n  \"n\": [\n"
            "    -98765432109876543210\n  ]\n}\n");

  struct Case {
    std::string name;
    std::string file;
    std::string content;
    std::string format;
    std::string expected_format;
  };
  // Blank and space-only lines are allowed between JSON Lines. CSV fields may hold quoted commas,
  // line breaks and doubled quotes. A YAML file is kept as plain text with no check.
  // ".env.example" is not refused as a secret, and a chosen format wins over the extension.
  const std::vector<Case> accepted = {
      {"JSON Lines with blank lines", "log.JSONL", "{\"a\": 1}\n\n  \n[2]\n", "auto", "jsonl"},
      {"CSV with quoted commas and line breaks", "t.csv", "a,b,c\n\"x, y\",\"two\nlines\",\"say \"\"hi\"\"\"\n\n1,2,3",
       "auto", "csv"},
      {"CSV with CR LF rows", "t2.csv", "a,b\r\n1,2\r\n", "auto", "csv"},
      {"TSV", "t.tsv", "a\tb\n1\t2\n", "auto", "tsv"},
      {"XML with declaration and comments", "doc.xml", "<?xml version=\"1.0\"?>\n<!-- c -->\n<r a=\"1\"><x/>t</r>\n",
       "auto", "xml"},
      {"TOML", "c.toml", "[server]\nport = 8080\nname = \"z\"\n", "auto", "toml"},
      {"YAML is not validated", "c.yaml", "key: [unclosed", "auto", "text"},
      {".env.example is a text kind", ".env.example", "KEY=\n", "auto", "text"},
      {"a chosen format whatever the extension", "notes.txt", "{\"a\": 1}", "json", "json"},
      {"no extension", "Makefile", "all:\n", "auto", "text"},
  };
  for (const Case& row : accepted) {
    SCOPED_TRACE(row.name);
    const FilePreview planned = preview(row.file, "create", row.content, "", "", row.format);
    EXPECT_EQ(planned.format, row.expected_format);
    workspace_.apply(planned.change_id);
    // Only JSON is rewritten; every other accepted format is stored exactly as given.
    if (row.expected_format != "json") {
      EXPECT_EQ(read(root_ / row.file), row.content);
    }
  }
}

TEST_F(FileWorkspaceTest, CrLfFileIsEditedLineByLineAndWrittenWithLf) {
  const stdfs::path target = write("list.txt", "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\n");
  const FilePreview planned = preview("list.txt", "replace", "", "six", "SIX");
  EXPECT_TRUE(planned.exists);
  EXPECT_EQ(planned.diff, "--- " + target.string() + "\n+++ " + target.string() +
                              "\n@@ -3,5 +3,5 @@\n three\n four\n five\n-six\n+SIX\n seven\n");
  EXPECT_EQ(planned.added_lines, 1u);
  EXPECT_EQ(planned.removed_lines, 1u);
  const FileApplyResult applied = workspace_.apply(planned.change_id);
  EXPECT_EQ(read(target), "one\ntwo\nthree\nfour\nfive\nSIX\nseven\n");
  ASSERT_TRUE(applied.backup.has_value());
  // The backup keeps the file's own bytes.
  EXPECT_EQ(read(*applied.backup), "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\n");
}

TEST_F(FileWorkspaceTest, NoChangeSaysSoAndLongDiffsAreCut) {
  write("same.txt", "a\n");
  // An overwrite with identical text still makes a plan, but its diff is the NO_TEXT_CHANGES text.
  EXPECT_EQ(preview("same.txt", "overwrite", "a\n").diff, NO_TEXT_CHANGES);
  // The cut follows the diff's length in characters as text::length measures it, not its length in
  // bytes. The line counts still describe the whole text, 50 added lines.
  settings_.policy.max_tool_output_chars = 40;
  std::string long_text;
  for (int i = 0; i < 50; ++i) long_text += "سطر " + std::to_string(i) + "\n";
  const FilePreview planned = preview("long.txt", "create", long_text);
  EXPECT_EQ(text::length(planned.diff), 40u);
  EXPECT_EQ(planned.added_lines, 50u);
  EXPECT_EQ(planned.lines, 50u);
}

TEST_F(FileWorkspaceTest, ApplyKeepsABackupWithTheFilesPermissionsAndTime) {
  const stdfs::path target = write("script.sh", "echo old\n");
  // An unusual permission set and a time two days back make it clear that the backup copies both
  // rather than getting new ones.
  stdfs::permissions(target, stdfs::perms::owner_all | stdfs::perms::group_read);
  const auto old_time = stdfs::last_write_time(target) - std::chrono::hours(48);
  stdfs::last_write_time(target, old_time);

  const FilePreview planned = preview("script.sh", "overwrite", "echo new\n");
  const FileApplyResult applied = workspace_.apply(planned.change_id);
  // Each backup sits under the change id, so backups from separate applies to one file never
  // overwrite each other.
  const stdfs::path backup = home_.path() / "data" / "file-backups" / planned.change_id / "script.sh";
  ASSERT_EQ(applied.backup, backup);
  EXPECT_EQ(read(backup), "echo old\n");
  EXPECT_EQ(stdfs::status(backup).permissions(), stdfs::perms::owner_all | stdfs::perms::group_read);
  EXPECT_EQ(stdfs::last_write_time(backup), old_time);
  EXPECT_EQ(read(target), "echo new\n");
  // The edited file keeps its permissions too.
  EXPECT_EQ(stdfs::status(target).permissions(), stdfs::perms::owner_all | stdfs::perms::group_read);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(root_), stdfs::directory_iterator()), 1);
}

TEST_F(FileWorkspaceTest, ApplyRefusesWhenTheTargetChangedSincePreview) {
  struct Case {
    std::string name;
    std::optional<std::string> initial;
    std::function<void(const stdfs::path&)> change;
  };
  // Each row changes the target after the preview: an edit, a delete, a file or a folder appearing
  // where a new file was planned, or bytes that are not UTF-8. Apply compares what is on disk now
  // with what the preview saw.
  const std::vector<Case> cases = {
      {"edited", "v1\n", [](const stdfs::path& p) { std::ofstream(p) << "v2\n"; }},
      {"deleted", "v1\n", [](const stdfs::path& p) { stdfs::remove(p); }},
      {"appeared where a new file was planned", std::nullopt, [](const stdfs::path& p) { std::ofstream(p) << "x"; }},
      {"replaced by a directory", std::nullopt, [](const stdfs::path& p) { stdfs::create_directory(p); }},
      {"became binary", "v1\n", [](const stdfs::path& p) { std::ofstream(p) << "\xff\xfe"; }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string name = "changed " + std::to_string(&row - cases.data()) + ".txt";
    const stdfs::path target = root_ / name;
    if (row.initial) write(name, *row.initial);
    const FilePreview planned = preview(name, "overwrite", "planned\n");
    row.change(target);
    const auto before = tree();
    const std::string message = refusal([&] { workspace_.apply(planned.change_id); });
    // The last row may be reported as a changed file or as text that is not UTF-8; either refusal
    // is accepted.
    EXPECT_TRUE(message == CHANGED_SINCE_PREVIEW_MESSAGE || message == NOT_UTF8_MESSAGE) << message;
    EXPECT_EQ(tree(), before);
    // The plan stays for another try, which refuses again.
    EXPECT_EQ(refusal([&] { workspace_.apply(planned.change_id); }), message);
  }
  // None of the refused applies got far enough to make a backup, so the backup root was never
  // created.
  EXPECT_FALSE(stdfs::exists(workspace_.backup_root()));
}

TEST_F(FileWorkspaceTest, ConcurrentAppliesOfOneChangeWriteOnceAndKeepTheBackup) {
  // Twenty rounds give the race many chances to show up. The barrier releases both threads
  // together so their applies overlap.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "race " + std::to_string(round) + ".txt";
    const stdfs::path target = write(name, "original\n");
    const FilePreview planned = preview(name, "overwrite", "changed\n");
    std::barrier start(2);
    std::string outcomes[2];
    std::vector<std::jthread> appliers;
    for (int i = 0; i < 2; ++i) {
      appliers.emplace_back([&, i] {
        start.arrive_and_wait();
        outcomes[i] = refusal([&] { workspace_.apply(planned.change_id); });
      });
    }
    // Clearing the vector destroys the jthreads, which joins them, so both outcomes are set before
    // they are read.
    appliers.clear();
    const int successes = (outcomes[0] == "no refusal") + (outcomes[1] == "no refusal");
    EXPECT_EQ(successes, 1);
    for (const std::string& outcome : outcomes) {
      // The loser either finds the plan already used or finds the file already rewritten. Which
      // one depends on where it was when the winner finished.
      EXPECT_TRUE(outcome == "no refusal" || outcome == UNKNOWN_CHANGE_MESSAGE ||
                  outcome == CHANGED_SINCE_PREVIEW_MESSAGE)
          << outcome;
    }
    EXPECT_EQ(read(target), "changed\n");
    // The backup still holds the original, so the losing thread did not overwrite it with the new
    // text.
    EXPECT_EQ(read(workspace_.backup_root() / planned.change_id / name), "original\n");
  }
}

// Both plans start from the same original text, so whichever applies second no longer matches its
// base.
TEST_F(FileWorkspaceTest, ConcurrentAppliesOfTwoPlansForOneFileNeverLoseAnEdit) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "shared " + std::to_string(round) + ".txt";
    const stdfs::path target = write(name, "original\n");
    const FilePreview first = preview(name, "overwrite", "first\n");
    const FilePreview second = preview(name, "overwrite", "second\n");
    std::barrier start(2);
    std::string outcomes[2];
    {
      std::jthread a([&] {
        start.arrive_and_wait();
        outcomes[0] = refusal([&] { workspace_.apply(first.change_id); });
      });
      std::jthread b([&] {
        start.arrive_and_wait();
        outcomes[1] = refusal([&] { workspace_.apply(second.change_id); });
      });
    }
    // One wins; the other finds the file changed and writes nothing.
    const bool first_won = outcomes[0] == "no refusal";
    EXPECT_EQ(outcomes[first_won ? 1 : 0], CHANGED_SINCE_PREVIEW_MESSAGE);
    EXPECT_EQ(read(target), first_won ? "first\n" : "second\n");
    EXPECT_EQ(read(workspace_.backup_root() / (first_won ? first : second).change_id / name), "original\n");
  }
}

// An apply that dies after writing the temporary file and before the rename
// leaves the original in place; the new text sits only in the temporary.
TEST_F(FileWorkspaceTest, CrashBeforeTheReplaceLeavesTheOriginalIntact) {
  // In "fast" death-test style the statement runs in a forked child. The hook and the exit
  // therefore touch only the child, and the checks below see the files the child left behind.
  GTEST_FLAG_SET(death_test_style, "fast");
  const stdfs::path target = write("keep.txt", "original\n");
  const FilePreview planned = preview("keep.txt", "overwrite", "replacement\n");
  EXPECT_EXIT(
      {
        workspace_.set_before_replace_hook([](const stdfs::path&) { std::_Exit(77); });
        workspace_.apply(planned.change_id);
      },
      ::testing::ExitedWithCode(77), "");
  EXPECT_EQ(read(target), "original\n");
  std::vector<stdfs::path> leftovers;
  for (const auto& entry : stdfs::directory_iterator(root_)) {
    if (entry.path() != target) leftovers.push_back(entry.path());
  }
  ASSERT_EQ(leftovers.size(), 1u);
  const std::string name = leftovers[0].filename().string();
  EXPECT_TRUE(name.starts_with(".keep.txt.zorvik-") && name.ends_with(".tmp")) << name;
  // Beyond the fixed prefix and ".tmp", the name carries exactly 32 more characters.
  EXPECT_EQ(name.size(), std::string(".keep.txt.zorvik-.tmp").size() + 32);
  EXPECT_EQ(read(leftovers[0]), "replacement\n");
  // The backup already exists when the child dies, so it is written before the temporary replaces
  // the target.
  EXPECT_EQ(read(workspace_.backup_root() / planned.change_id / "keep.txt"), "original\n");
}

TEST_F(FileWorkspaceTest, FailureBeforeTheReplaceCleansUpAndAllowsARetry) {
  const stdfs::path target = write("retry.txt", "original\n");
  const FilePreview planned = preview("retry.txt", "overwrite", "replacement\n");
  stdfs::path seen;
  // The hook receives the temporary path after the new text is in it, which the read inside the
  // hook confirms.
  workspace_.set_before_replace_hook([&](const stdfs::path& temporary) {
    seen = temporary;
    EXPECT_EQ(read(temporary), "replacement\n");
    throw OsError("disk gone");
  });
  EXPECT_EQ(refusal([&] { workspace_.apply(planned.change_id); }), "disk gone");
  EXPECT_EQ(read(target), "original\n");
  // After the thrown error the temporary is removed, the target is unchanged and the plan is still
  // pending, so the same id can be applied again.
  EXPECT_FALSE(stdfs::exists(seen));
  EXPECT_EQ(workspace_.pending_count(), 1u);

  // An empty function removes the hook, letting the retry reach the replace.
  workspace_.set_before_replace_hook({});
  const FileApplyResult applied = workspace_.apply(planned.change_id);
  EXPECT_EQ(read(target), "replacement\n");
  EXPECT_EQ(read(*applied.backup), "original\n");
}

TEST_F(FileWorkspaceTest, CreateDirectoryReportsWhatItFound) {
  const DirectoryResult created = workspace_.create_directory(root_ / "a" / "b" / "c");
  EXPECT_TRUE(created.created);
  EXPECT_FALSE(created.already_exists);
  EXPECT_TRUE(stdfs::is_directory(root_ / "a" / "b" / "c"));
  EXPECT_EQ(created.to_json().dump(),
            Json({{"path", (root_ / "a" / "b" / "c").string()}, {"created", true}, {"already_exists", false}}).dump());

  // The ".." is resolved, so the result reports root/a/b, which already exists, and creates
  // nothing.
  const DirectoryResult again = workspace_.create_directory(root_ / "a" / "b" / ".." / "b");
  EXPECT_EQ(again.path, root_ / "a" / "b");
  EXPECT_FALSE(again.created);
  EXPECT_TRUE(again.already_exists);

  write("file.txt", "x");
  EXPECT_EQ(refusal([&] { workspace_.create_directory(root_ / "file.txt"); }), FILE_IN_THE_WAY_MESSAGE);
  EXPECT_TRUE(refusal([&] { workspace_.create_directory(home_.path() / "outside" / "new"); })
                  .starts_with("المسار خارج جذور الكتابة المسموحة"));
  EXPECT_FALSE(stdfs::exists(home_.path() / "outside" / "new"));
}

// With overwrite false an existing file is refused. Only true replaces it.
TEST_F(FileWorkspaceTest, WriteTextFileNeedsOverwriteForAnExistingFile) {
  const stdfs::path target = workspace_.write_text_file(root_ / "new" / "note.txt", "سلام\n", false);
  EXPECT_EQ(target, root_ / "new" / "note.txt");
  EXPECT_EQ(read(target), "سلام\n");
  EXPECT_EQ(refusal([&] { workspace_.write_text_file(target, "other", false); }), FILE_EXISTS_MESSAGE);
  EXPECT_EQ(read(target), "سلام\n");
  workspace_.write_text_file(target, "other", true);
  EXPECT_EQ(read(target), "other");

  EXPECT_EQ(refusal([&] {
              // Content one byte over the read limit is refused before any folder is made, so
              // "huge" never appears.
              workspace_.write_text_file(root_ / "huge" / "x.txt",
                                         std::string(settings_.policy.max_read_bytes + 1, 'x'), false);
            }),
            CONTENT_TOO_LARGE_MESSAGE);
  EXPECT_FALSE(stdfs::exists(root_ / "huge"));
  // "new" is now a folder, so even with overwrite true it is refused as not a file.
  EXPECT_EQ(refusal([&] { workspace_.write_text_file(root_ / "new", "x", true); }), NOT_A_FILE_MESSAGE);
  EXPECT_EQ(refusal([&] { workspace_.write_text_file(root_ / "id_rsa", "x", false); }),
            "الملف حساس ومحظور افتراضياً: id_rsa");
}

TEST_F(FileWorkspaceTest, ReplaceTextChangesExactlyOneOccurrence) {
  // replace_text also reads CR LF as LF and writes the whole file back with LF.
  const stdfs::path target = write("t.md", "alpha\r\nbeta\r\n");
  EXPECT_EQ(workspace_.replace_text(target, "beta", "gamma"), target);
  EXPECT_EQ(read(target), "alpha\ngamma\n");

  write("empty.md", "");
  // An empty old text occurs once in an empty file, so it is replaced there.
  workspace_.replace_text(root_ / "empty.md", "", "filled");
  EXPECT_EQ(read(root_ / "empty.md"), "filled");

  write("twice.md", "ab ab");
  write("bad.md", "ok\xc3(");
  const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
      {[&] { workspace_.replace_text(root_ / "twice.md", "ab", "x"); }, std::string(OLD_TEXT_COUNT_MESSAGE) + "2"},
      {[&] { workspace_.replace_text(root_ / "twice.md", "", "x"); }, std::string(OLD_TEXT_COUNT_MESSAGE) + "6"},
      {[&] { workspace_.replace_text(root_ / "none.md", "a", "b"); }, std::string(FILE_MISSING_MESSAGE)},
      {[&] { workspace_.replace_text(root_, "a", "b"); }, std::string(NOT_A_FILE_MESSAGE)},
      {[&] { workspace_.replace_text(root_ / "bad.md", "ok", "b"); },
       "'utf-8' codec can't decode byte 0xc3 in position 2: invalid continuation byte"},
      {[&] {
         // Replacing the whole 5-character text with one character more than the limit would push
         // the result past the limit, so nothing is written.
         workspace_.replace_text(root_ / "twice.md", "ab ab", std::string(settings_.policy.max_read_bytes + 1, 'x'));
       },
       std::string(RESULT_TOO_LARGE_MESSAGE)},
  };
  for (const auto& [action, expected] : refusals) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(refusal(action), expected);
  }
  // After every refusal above the file still holds its first text.
  EXPECT_EQ(read(root_ / "twice.md"), "ab ab");
}

TEST_F(FileWorkspaceTest, ReplaceTextNamesTheFirstByteThatIsNotUtf8) {
  // Following UTF-8 rules: 0x80 is a continuation byte with no lead, and 0xc0 never starts a valid
  // sequence. 0xed followed by 0xa0 would encode a surrogate, and 0xf4 followed by 0x90 would go
  // past the highest code point. A valid start cut off by a plain byte or by the end of the file
  // names the whole range of bytes read so far.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\x80", "byte 0x80 in position 1: invalid start byte"},
      {"\xc0\xaf", "byte 0xc0 in position 0: invalid start byte"},
      {"ok\xed\xa0\x80", "byte 0xed in position 2: invalid continuation byte"},
      {"\xf4\x90\x80\x80", "byte 0xf4 in position 0: invalid continuation byte"},
      {"\xe2\x82\x28", "bytes in position 0-1: invalid continuation byte"},
      {"\xf0\x9f\x98", "bytes in position 0-2: unexpected end of data"},
      {"ab\xf0", "byte 0xf0 in position 2: unexpected end of data"},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(expected);
    const stdfs::path file = write("bytes.txt", bytes);
    EXPECT_EQ(refusal([&] { workspace_.replace_text(file, "x", "y"); }), "'utf-8' codec can't decode " + expected);
  }
  // Valid four-byte text passes the check.
  const stdfs::path valid = write("emoji.txt", "x \xf0\x9f\x98\x80");
  workspace_.replace_text(valid, "x", "y");
  EXPECT_EQ(read(valid), "y \xf0\x9f\x98\x80");
}

// The tools as the agent calls them, through a registry on a real store.
class FileWorkspaceToolsTest : public FileWorkspaceTest {
 protected:
  FileWorkspaceToolsTest() {
    store_ = MemoryStore::open({.database = home_.path() / "data" / "zorvik.db",
                                .audit_log = home_.path() / "logs" / "audit.jsonl"});
    // registry_ is declared after store_, so it is destroyed first, while the store it was given
    // still exists.
    registry_ = std::make_unique<ToolRegistry>(settings_, policy_, *store_);
    register_builtin_tools(*registry_, workspace_.tool_handlers());
  }

  std::unique_ptr<MemoryStore> store_;
  std::unique_ptr<ToolRegistry> registry_;
};

TEST_F(FileWorkspaceToolsTest, PreviewThenApprovedApplyCreatesTheFile) {
  const stdfs::path target = root_ / "config.json";
  const ToolResult previewed = registry_->execute(
      "preview_file_change", Json{{"path", target.string()}, {"operation", "create"}, {"content", Json{{"z", "ü"}}}});
  ASSERT_TRUE(previewed.ok) << previewed.content;
  const Json record = Json::parse(previewed.content);
  EXPECT_EQ(previewed.metadata, Json({{"change_id", record["change_id"]}}));
  EXPECT_EQ(record["format"], "json");
  // The tool's content is indented JSON with a space after each colon, and "ü" is left unescaped.
  EXPECT_NE(previewed.content.find("\"path\": \"" + target.string() + "\""), std::string::npos);
  EXPECT_NE(previewed.content.find("ü"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(target));

  const Json apply_arguments = {{"change_id", record["change_id"]}};
  // Without the approval argument the apply tool writes nothing and reports in its metadata that
  // approval is required.
  const ToolResult unapproved = registry_->execute("apply_file_change", apply_arguments);
  EXPECT_FALSE(unapproved.ok);
  EXPECT_EQ(unapproved.metadata, Json({{"approval_required", true}}));
  EXPECT_FALSE(stdfs::exists(target));

  const ToolResult applied = registry_->execute("apply_file_change", apply_arguments, true);
  ASSERT_TRUE(applied.ok) << applied.content;
  EXPECT_EQ(applied.metadata, Json({{"path", target.string()}}));
  EXPECT_EQ(Json::parse(applied.content)["backup"], nullptr);
  EXPECT_EQ(read(target), "{\n  \"z\": \"ü\"\n}\n");
}

TEST_F(FileWorkspaceToolsTest, OtherToolsReportInTheirOwnWords) {
  const stdfs::path note = root_ / "note.txt";
  const ToolResult written =
      registry_->execute("write_text_file", Json{{"path", note.string()}, {"content", "مرحبا"}}, true);
  EXPECT_TRUE(written.ok);
  // The count is in characters: the five letters take ten bytes in UTF-8 but are reported as 5.
  EXPECT_EQ(written.content, "تمت كتابة 5 حرفاً إلى " + note.string());
  // Refusals come back as the result's content instead of being thrown.
  EXPECT_EQ(registry_->execute("write_text_file", Json{{"path", note.string()}, {"content", "x"}}, true).content,
            FILE_EXISTS_MESSAGE);
  // Only a true boolean overwrites.
  EXPECT_EQ(registry_
                ->execute("write_text_file", Json{{"path", note.string()}, {"content", "x"}, {"overwrite", "yes"}},
                          true)
                .content,
            FILE_EXISTS_MESSAGE);

  const ToolResult replaced = registry_->execute(
      "replace_text", Json{{"path", note.string()}, {"old_text", "مرحبا"}, {"new_text", "أهلاً"}}, true);
  EXPECT_EQ(replaced.content, "تم استبدال مقطع واحد في " + note.string());
  EXPECT_EQ(read(note), "أهلاً");

  const ToolResult directory = registry_->execute("create_directory", Json{{"path", (root_ / "d").string()}}, true);
  EXPECT_EQ(directory.metadata, Json({{"path", (root_ / "d").string()}}));
  EXPECT_EQ(Json::parse(directory.content)["created"], true);

  // With no "path" argument the call fails, and its message ends by naming the missing key.
  const ToolResult missing = registry_->execute("preview_file_change", Json{{"operation", "create"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_TRUE(missing.content.ends_with("'path'")) << missing.content;
  const ToolResult unknown = registry_->execute("apply_file_change", Json{{"change_id", "nope"}}, true);
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.content, UNKNOWN_CHANGE_MESSAGE);
  const ToolResult outside = registry_->execute(
      "preview_file_change", Json{{"path", (home_.path() / "outside" / "x.txt").string()}, {"operation", "create"}});
  EXPECT_FALSE(outside.ok);
  EXPECT_TRUE(outside.content.starts_with("المسار خارج جذور الكتابة المسموحة")) << outside.content;
}

}  // namespace
}  // namespace zorvik

namespace zorvik {
namespace {

// An approval shows the pending change whole, says when the file moved on
// since, and a plan made again over other content has another base.
TEST_F(FileWorkspaceTest, PendingChangeDescribesThePlanForAnApproval) {
  const stdfs::path target = write("plan.md", "one\ntwo\n");
  const FilePreview planned = preview("plan.md", "append", "three\n");
  const Json shown = workspace_.pending_change(planned.change_id);
  EXPECT_EQ(shown["kind"], "file_change");
  EXPECT_EQ(shown["files"], Json::array({Json::object(
                                {{"path", target.string()}, {"operation", "append"}, {"added", 1}, {"removed", 0}})}));
  EXPECT_EQ(shown["diff"], planned.diff);
  // The diff has 6 lines: two file headers, one hunk header, the context lines "one" and "two",
  // and "+three".
  EXPECT_EQ(shown["diff_lines"], 6);
  EXPECT_EQ(shown["changed_on_disk"], false);

  // Rewriting the file flips changed_on_disk, while the stored diff still shows the plan as first
  // made.
  write("plan.md", "one\nTWO\n");
  const Json moved_on = workspace_.pending_change(planned.change_id);
  EXPECT_EQ(moved_on["changed_on_disk"], true);
  EXPECT_EQ(moved_on["diff"], shown["diff"]);
  const FilePreview again = preview("plan.md", "append", "three\n");
  // A new preview over the changed text records a different base than the first plan.
  EXPECT_NE(workspace_.pending_change(again.change_id)["base"], shown["base"]);

  // An unknown id gets a description marked missing instead of an error.
  EXPECT_EQ(workspace_.pending_change("no-such-id"),
            Json::object({{"kind", "file_change"}, {"change_id", "no-such-id"}, {"missing", true}}));
  EXPECT_EQ(workspace_.pending_count(), 2u);  // nothing was used up
}

}  // namespace
}  // namespace zorvik
