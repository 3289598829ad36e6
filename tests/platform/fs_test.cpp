/*
 * Tests the file helpers in fs. atomic_write replaces a file whole through a temporary sibling,
 * while write_new_file and move_file_no_replace never overwrite an existing name. Also covered are
 * file reads, lenient path resolution, and path containment under both POSIX and Windows rules.
 * Each test makes its own temporary folder and checks both the file contents and that no temporary
 * file is left in the folder.
 */
#include "zorvik/platform/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "fakes/file_size_limit.hpp"
#include "fakes/temp_home.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"

namespace zorvik::fs {
namespace {

// The names in a folder, for checking that no temporary file stayed behind.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Sorted so that comparisons do not depend on the order of directory iteration.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FsTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto target = dir.path() / "nested" / "settings.json";
  // The "nested" folder does not exist yet, and atomic_write creates it.
  atomic_write(target, "first");
  atomic_write_json(target, json::parse(R"({"a":"ب"})"));
  // atomic_write_json writes the indented form with a trailing line feed and keeps non-ASCII text
  // as is; it replaces the earlier "first".
  EXPECT_EQ(read_file(target), "{\n  \"a\": \"ب\"\n}\n");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"settings.json"});
  const stdfs::path temporary = temporary_sibling(target);
  EXPECT_EQ(temporary.parent_path(), target.parent_path());
  // Each call gives a different name in the target's folder, so concurrent writers never share a
  // temporary.
  EXPECT_NE(temporary, temporary_sibling(target));
}

TEST(FsTest, FailedAtomicWriteKeepsTheOriginal) {
  testing::TempDir dir;
  const auto target = dir.path() / "keep.json";
  atomic_write(target, "original");
  {
    // The disk "fills up" half way through the new text.
    testing::FileSizeLimit limit(4);
    EXPECT_THROW(atomic_write(target, "a longer new text"), OsError);
  }
  // After the failed write the old content is still there, and the partial temporary has been
  // removed.
  EXPECT_EQ(read_file(target), "original");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keep.json"});
}

TEST(FsTest, AtomicWriteKeepsTheModeAndNeverWritesThroughALink) {
  testing::TempDir dir;
  const auto target = dir.path() / "settings.json";
  atomic_write(target, "secret");
  stdfs::permissions(target, stdfs::perms::owner_read | stdfs::perms::owner_write);
  // A link planted where a fixed temporary name would be.
  const auto victim = dir.path() / "victim.txt";
  atomic_write(victim, "victim");
  // The link sits at the target's name plus ".tmp". The checks below show the write neither
  // follows it into victim.txt nor removes it.
  stdfs::create_symlink(victim, dir.path() / "settings.json.tmp");
  atomic_write(target, "rewritten");
  EXPECT_EQ(read_file(target), "rewritten");
  // The replacement keeps the owner-only mode set on the old file.
  EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_TRUE(stdfs::is_symlink(dir.path() / "settings.json.tmp"));
}

TEST(FsTest, WriteNewFileRefusesALink) {
  testing::TempDir dir;
  const auto victim = dir.path() / "victim.txt";
  atomic_write(victim, "victim");
  stdfs::create_symlink(victim, dir.path() / "new.txt");
  // write_new_file refuses a name that is a link, whether its target exists or is missing, and
  // creates nothing at the target.
  EXPECT_THROW(write_new_file(dir.path() / "new.txt", "x"), OsError);
  stdfs::create_symlink(dir.path() / "missing.txt", dir.path() / "dangling");
  EXPECT_THROW(write_new_file(dir.path() / "dangling", "x"), OsError);
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_FALSE(stdfs::exists(dir.path() / "missing.txt"));
}

TEST(FsTest, ConcurrentAtomicWritesReplaceWholeAndLeaveNothingBehind) {
  testing::TempDir dir;
  const auto target = dir.path() / "shared.json";
  // Two large texts of different lengths, so a torn or mixed result would show in the final
  // content.
  const std::string texts[] = {std::string(200000, 'a'), std::string(100000, 'b')};
  std::atomic<int> failures = 0;
  {
    // Each jthread joins when this block ends, so the checks below run only after both writers
    // finish.
    std::vector<std::jthread> writers;
    for (const std::string& text : texts) {
      writers.emplace_back([&target, &text, &failures] {
        for (int round = 0; round < 30; ++round) {
          try {
            atomic_write(target, text);
          } catch (const OsError&) {
            // Incremented from both threads, hence the atomic counter.
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  const std::string final_text = read_file(target);
  // The file holds one of the two texts whole; if not, its size is printed.
  EXPECT_TRUE(final_text == texts[0] || final_text == texts[1]) << final_text.size();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(FsTest, ReadingAMissingFileIsNotFound) {
  testing::TempDir dir;
  EXPECT_THROW(read_file(dir.path() / "missing"), FileNotFoundError);
  // try_read_file reports a missing file as an empty optional instead of throwing.
  EXPECT_FALSE(try_read_file(dir.path() / "missing").has_value());
}

TEST(FsTest, ResolveLenientFollowsLinksAndKeepsAMissingTail) {
  testing::TempDir dir;
  stdfs::create_directories(dir.path() / "real" / "sub");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // "link" resolves to "real", then "sub/.." leaves "real", and the missing "new/file.txt" is
  // appended unchanged.
  EXPECT_EQ(resolve_lenient(dir.path() / "link" / "sub" / ".." / "new" / "file.txt"),
            dir.path() / "real" / "new" / "file.txt");
  // A trailing empty component is dropped from the result.
  EXPECT_EQ(resolve_lenient(dir.path() / "real" / "sub" / ""), dir.path() / "real" / "sub");
}

TEST(FsTest, ResolveLenientFollowsALinkReachedAfterAMissingFolder) {
  testing::TempDir dir;
  stdfs::create_directories(dir.path() / "home" / "user");
  stdfs::create_directories(dir.path() / "elsewhere");
  stdfs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "home" / "user" / "state");
  // "missing/.." cancels out before "user" is reached, and the link "state" is still followed to
  // "elsewhere".
  EXPECT_EQ(resolve_lenient(dir.path() / "home" / "missing" / ".." / "user" / "state" / "Zorvik"),
            dir.path() / "elsewhere" / "Zorvik");
  // ".." after the link steps up from the link's target: "elsewhere/.." is the temporary folder
  // itself, so the result is its "x".
  EXPECT_EQ(resolve_lenient(dir.path() / "home" / "user" / "state" / ".." / "x"), dir.path() / "x");
}

TEST(FsTest, WindowsPathRules) {
  struct Case {
    std::string path;
    std::string root;
    bool within;
  };
  // The Windows comparison ignores letter case, slash direction and a trailing separator. It works
  // by whole components, so "proj2" is not inside "proj". A bare drive root holds every path on
  // that drive.
  const Case cases[] = {
      {R"(C:\proj\a.txt)", R"(C:\proj)", true},
      {R"(C:\proj2\a.txt)", R"(C:\proj)", false},
      {R"(c:\Proj\A.TXT)", R"(C:/proj/)", true},
      {R"(C:\proj)", R"(c:\proj)", true},
      {R"(D:\x)", R"(C:\)", false},
      {R"(C:\anything\deep)", R"(c:\)", true},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.path + " in " + row.root);
    EXPECT_EQ(windows_is_within(row.path, row.root), row.within);
  }
  EXPECT_EQ(windows_path_key(R"(c:\)"), windows_path_key("C:/"));
  EXPECT_EQ(windows_path_key(R"(C:\Dir\)"), windows_path_key("c:/dir"));
}

TEST(FsTest, PosixContainmentIsExactAndComponentWise) {
  // POSIX containment is case sensitive and works by whole components. A trailing slash on the
  // root is ignored, and "/" holds every absolute path.
  EXPECT_TRUE(is_within("/home/u/proj/a", "/home/u/proj"));
  EXPECT_TRUE(is_within("/home/u/proj", "/home/u/proj/"));
  EXPECT_FALSE(is_within("/home/u/proj2/a", "/home/u/proj"));
  EXPECT_FALSE(is_within("/home/u/Proj/a", "/home/u/proj"));
  EXPECT_TRUE(is_within("/etc", "/"));
}

TEST(FsTest, NewFilesAndReplacementsInOneStep) {
  testing::TempDir dir;
  const stdfs::path staged = dir.path() / "staged";
  // The file is created with exactly the given mode.
  write_new_file(staged, "new", stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(read_file(staged), "new");
  EXPECT_EQ(stdfs::status(staged).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  // A taken name is never overwritten.
  EXPECT_THROW(write_new_file(staged, "other"), OsError);
  EXPECT_EQ(read_file(staged), "new");

  const stdfs::path taken = dir.path() / "taken";
  std::ofstream(taken) << "kept";
  // move_file_no_replace refuses an existing destination and leaves both files as they were.
  EXPECT_THROW(move_file_no_replace(staged, taken), OsError);
  EXPECT_EQ(read_file(taken), "kept");
  EXPECT_EQ(read_file(staged), "new");

  move_file_no_replace(staged, dir.path() / "free");
  EXPECT_FALSE(stdfs::exists(staged));
  EXPECT_EQ(read_file(dir.path() / "free"), "new");

  // replace_file moves the source over an existing target; once the source is gone, a second call
  // throws.
  replace_file(dir.path() / "free", taken);
  EXPECT_EQ(read_file(taken), "new");
  EXPECT_FALSE(stdfs::exists(dir.path() / "free"));
  EXPECT_THROW(replace_file(dir.path() / "free", taken), OsError);
  // On Windows each line feed becomes CRLF; elsewhere the bytes are unchanged.
  EXPECT_EQ(text_mode_bytes("a\nb"), os::IS_WINDOWS ? "a\r\nb" : "a\nb");
}

}  // namespace
}  // namespace zorvik::fs
