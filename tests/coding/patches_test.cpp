// Reading patches as text: splitting, safe relative paths, the name check
// every block passes before git sees it, and the Windows and macOS name
// aliases it relies on.
#include "zorvik/coding/patches.hpp"

#include <gtest/gtest.h>

#include "coding/workspace_fixture.hpp"
#include "zorvik/coding/coding_error.hpp"
#include "zorvik/platform/path_names.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik {
namespace {

std::string block(const std::string& name) {
  return "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name + "\n@@ -1 +1 @@\n-a\n+b\n";
}

using testing::failure_of;

const std::string UNSAFE = "PolicyError: " + std::string(UNSAFE_PATCH_PATH_MESSAGE);

TEST(SplitPatch, BlocksInPatchOrder) {
  const std::string patch = block("src/b.txt") + block("a.txt");
  const auto sections = split_patch(patch);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].path, "src/b.txt");
  EXPECT_EQ(sections[1].path, "a.txt");
  EXPECT_EQ(sections[0].block + sections[1].block, patch);
  const PatchSummary summary = patch_summary(sections);
  EXPECT_EQ(summary.files, 2u);
  EXPECT_EQ(summary.added, 2u);
  EXPECT_EQ(summary.removed, 2u);
}

TEST(SplitPatch, RefusalsByShape) {
  struct Row {
    std::string name;
    std::string patch;
    std::string expected;
  };
  const std::string not_git = std::string(NOT_GIT_DIFF_MESSAGE);
  const std::string nonstandard = std::string(NONSTANDARD_PATHS_MESSAGE);
  const Row rows[] = {
      {"empty", "", not_git},
      {"plain unified diff", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", not_git},
      {"leading blank line", "\n" + block("x"), not_git},
      {"commit message first", "Fix things\n\n" + block("x"), not_git},
      {"header without names", "diff --git \n", not_git},
      {"quoted names", "diff --git \"a/x y\" \"b/x y\"\n", nonstandard},
      {"space in a name", "diff --git a/x y b/x y\n", nonstandard},
      {"missing prefix", "diff --git x x\n", nonstandard},
      {"same file twice", block("x") + block("x"), std::string(DUPLICATE_SECTION_MESSAGE)},
      {"same file, dotted", block("x") + "diff --git a/./x b/./x\n", std::string(DUPLICATE_SECTION_MESSAGE)},
      {"dot-dot key", "diff --git a/../x b/../x\n", UNSAFE},
      {".git key", "diff --git a/.git/config b/.git/config\n", UNSAFE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_of([&] { split_patch(row.patch); }), row.expected);
  }
}

TEST(SafeRelative, NormalisesOrRefuses) {
  EXPECT_EQ(safe_relative("a\\b/./c//d"), "a/b/c/d");
  EXPECT_EQ(safe_relative("./src/.gitignore"), "src/.gitignore");
  EXPECT_EQ(safe_relative("sub/.git/x"), "sub/.git/x");  // the Part's rule looks at the first segment only
  for (const char* value : {"/etc/passwd", "\\x", "a/../b", "..", "", ".", "./", ".git", ".git/hooks/x"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(failure_of([&] { safe_relative(value); }), UNSAFE);
  }
}

TEST(CheckPatchBlock, AcceptsOrdinaryBlocks) {
  const std::string blocks[] = {
      block("src/main.cpp"),
      "diff --git a/new.txt b/new.txt\nnew file mode 100644\nindex 0000000..e69de29\n--- /dev/null\n+++ b/new.txt\n"
      "@@ -0,0 +1 @@\n+x\n",
      "diff --git a/old.txt b/old.txt\ndeleted file mode 100644\n--- a/old.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-x\n",
      "diff --git a/a.txt b/d/b.txt\nsimilarity index 100%\nrename from a.txt\nrename to d/b.txt\n",
      "diff --git a/run.sh b/run.sh\nold mode 100644\nnew mode 100755\n",
      "diff --git a/x b/x\r\n--- a/x\r\n+++ b/x\r\n@@ -1 +1 @@\r\n-a\r\n+b\r\n",
      "diff --git a/ملف.txt b/ملف.txt\n--- a/ملف.txt\n+++ b/ملف.txt\n@@ -1,2 +1,2 @@\n-a\n---b\n+a\n+++b\n",
      block("x") + "-- \n2.39.2\n\n",
      "diff --git a/x.bin b/x.bin\nindex 1..2 100644\nGIT binary patch\nliteral 3\nKcmZ>B%m4rY\n\nliteral 0\n"
      "HcmV?d00001\n\n",
  };
  for (const std::string& text : blocks) {
    SCOPED_TRACE(text);
    const auto sections = split_patch(text);
    EXPECT_EQ(failure_of([&] { check_patch_block(sections.front()); }), "");
  }
}

// Each row is a whole patch that must be refused as unsafe.
TEST(CheckPatchBlock, RefusesUnsafeNamesAndLinks) {
  struct Row {
    std::string name;
    std::string patch;
  };
  const Row rows[] = {
      {"backslash", block("dir\\..\\x")},
      {"control character", block("x\x01y")},
      {"colon", block("x:stream")},
      {"dot-dot inside", block("a/../../x")},
      {".git in a later segment", block("sub/.git/config")},
      {".git upper case", block(".GIT/config")},
      {".git trailing dots", block(".git../config")},
      {".git 8.3 short name", block("GIT~1/config")},
      {".git with an ignorable code point", block(".g\u200cit/config")},
      {"null device spelled with prefix", block("dev/null")},
      {"windows null device", block("NUL.txt")},
      {"--- without prefix", "diff --git a/x b/x\n--- x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"},
      {"+++ disagrees", "diff --git a/x b/x\n--- a/x\n+++ b/y\n@@ -1 +1 @@\n-a\n+b\n"},
      {"+++ absolute", "diff --git a/x b/x\n--- a/x\n+++ b//etc/x\n@@ -1 +1 @@\n-a\n+b\n"},
      {"new symbolic link", "diff --git a/l b/l\nnew file mode 120000\n--- /dev/null\n+++ b/l\n@@ -0,0 +1 @@\n+/etc\n"},
      {"file becomes a link", "diff --git a/l b/l\nold mode 100644\nnew mode 120000\n"},
      {"changed link", "diff --git a/l b/l\nindex 1..2 120000\n--- a/l\n+++ b/l\n@@ -1 +1 @@\n-a\n+/etc\n"},
      {"deleted link", "diff --git a/l b/l\ndeleted file mode 120000\n--- a/l\n+++ /dev/null\n@@ -1 +0,0 @@\n-a\n"},
      {"submodule link", "diff --git a/m b/m\nnew file mode 160000\nindex 0000000..1234567\n"},
      {"rename from elsewhere", "diff --git a/x b/y\nrename from ../../etc/passwd\nrename to y\n"},
      {"rename from another file", "diff --git a/x b/y\nrename from z\nrename to y\n"},
      {"old-style rename", "diff --git a/x b/y\nrename old .git/config\nrename new y\n"},
      {"copy out of .git", "diff --git a/x b/y\ncopy from .git/config\ncopy to y\n"},
      {"names differ without a rename", "diff --git a/x b/y\n--- a/x\n+++ b/y\n@@ -1 +1 @@\n-a\n+b\n"},
      {"a second patch after the hunks", block("x") + "--- a/../../outside\n+++ b/../../outside\n@@ -0,0 +1 @@\n+x\n"},
      {"a second patch after broken hunks", "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n-a\nGARBAGE\n"
                                            "--- /dev/null\n+++ b/.git/hooks/pre-commit\n@@ -0,0 +1 @@\n+x\n"},
      {"header with a tab", "diff --git a/x\tb/x\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure_of([&] {
                for (const PatchSection& section : split_patch(row.patch)) check_patch_block(section);
              }),
              UNSAFE);
  }
}

TEST(PathNames, GitAliases) {
  for (const char* name : {".git", ".GIT", ".Git.", ".git ", ".git. . ", ".git::$INDEX_ALLOCATION", "git~1", "GIT~12",
                           "GIT~1.", ".\u200cgit", ".gi\uFEFFt", "\u200e.git"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(path_names::is_git_alias(name));
  }
  for (const char* name : {"git", ".gitignore", ".git-x", "x.git", "git~", "git~a", ".github", "..git"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(path_names::is_git_alias(name));
  }
}

TEST(PathNames, NullDevice) {
  for (const char* name : {"NUL", "nul", "Nul.txt", "nul.tar.gz", "NUL ", "nul:", "nul..", "nul .txt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(path_names::is_null_device_name(name));
  }
  for (const char* name : {"null", "nul_", "anul", "nulx.txt", ".nul"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(path_names::is_null_device_name(name));
  }
}

TEST(DiffFiles, NewSideNamesOnly) {
  const std::string diff =
      "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"
      "diff --git a/gone b/gone\ndeleted file mode 100644\n--- a/gone\n+++ /dev/null\n"
      "diff --git a/ملف b/ملف\n--- a/ملف\n+++ b/ملف\r\n";
  EXPECT_EQ(diff_files(diff), (std::vector<std::string>{"x", "ملف"}));
}

}  // namespace
}  // namespace zorvik
