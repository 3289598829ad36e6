/*
 * Checks the report DriveAnalyzer builds from a scan of a real temporary folder tree, and the
 * drive list it gives. The fixture makes a "root" folder in a fresh temporary home and makes it
 * the policy's only read root. Helpers create files of a given byte count and empty folders there,
 * then call analyze on that root. The scan tests check the record's key order, its counts and
 * buckets, which folders are skipped, how far each mode goes in depth and entry count, and which
 * refusal wins when several apply. The last test compares list_drives for "/" with statvfs.
 */
#include "zorvik/tools/drive_analyzer.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>

#include "fakes/temp_home.hpp"
#include "zorvik/core/config.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;

// An analyzer whose read root is "root" in a fresh temporary home.
class DriveAnalyzerTest : public ::testing::Test {
 protected:
  // canonical resolves any links in the temporary path, so root_ has the exact spelling the first
  // test expects back in the record's "root" field.
  DriveAnalyzerTest() {
    root_ = stdfs::canonical(home_.path()) / "root";
    stdfs::create_directories(root_);
    // This read root lies below "/", which is why the drive test expects "/" itself to start out
    // not allowed.
    settings_.policy.read_roots = {root_};
  }

  // Writes `bytes` copies of 'x', so a file's size is exactly the number asked for, and creates
  // any missing parent folders first.
  void file(const std::string& relative, std::size_t bytes = 1) const {
    const stdfs::path path = root_ / relative;
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  }
  void folder(const std::string& relative) const { stdfs::create_directories(root_ / relative); }

  // The default "standard" mode goes deep enough for every tree built in the first two tests.
  Json analyze(const std::string& mode = "standard") const { return analyzer_.analyze(root_, mode); }

  // Returns the message of any Error the action throws, and "no failure" when it throws nothing,
  // so a missing refusal shows up as a plain mismatch. Exceptions of other types still reach the
  // test and fail it.
  static std::string failure(const std::function<void()>& action) {
    try {
      action();
    } catch (const Error& error) {
      return error.what();
    }
    return "no failure";
  }

  // Members are built in declaration order. settings_ therefore exists before policy_ takes its
  // policy part, and policy_ before analyzer_ takes the policy. home_ is declared first, so it is
  // destroyed last and the tree outlives the analyzer.
  testing::TempHome home_;
  stdfs::path root_;
  Settings settings_;
  PolicyEngine policy_{settings_.policy};
  DriveAnalyzer analyzer_{policy_};
};

// Worked numbers: the four files of 100, 30, 20 and 5 bytes give 155 observed bytes. The folders
// docs, docs/deep and docs/other make 3 directories, so 7 entries are scanned. Files directly in
// the root go into the "(root files)" bucket. largest_files orders by size and gives paths
// relative to the root. file_types matches extensions without regard to case and lists the largest
// count first.
TEST_F(DriveAnalyzerTest, RecordKeysCountsAndBuckets) {
  file("top.bin", 100);
  file("docs/a.TXT", 30);
  file("docs/b.txt", 20);
  file("docs/deep/c", 5);
  folder("docs/other");
  const Json record = analyze();
  std::vector<std::string> keys;
  // items() follows the object's own key order, and the expected list is not alphabetical, so this
  // checks the order in which the record was filled.
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "mode", "complete", "limit_reason", "elapsed_seconds",
                                            "scanned_entries", "files", "directories", "observed_bytes", "skipped",
                                            "access_errors", "root_entries", "top_folders", "largest_files",
                                            "file_types", "clutter_candidates", "excluded_names", "notes"}));
  EXPECT_EQ(record["root"], root_.string());
  EXPECT_TRUE(record["complete"].get<bool>());
  EXPECT_TRUE(record["limit_reason"].is_null());
  EXPECT_EQ(record["files"], 4);
  EXPECT_EQ(record["directories"], 3);
  EXPECT_EQ(record["scanned_entries"], 7);
  EXPECT_EQ(record["observed_bytes"], 155);
  // A top-level folder with two subfolders counts itself: dirs 3.
  EXPECT_EQ(record["top_folders"],
            Json::parse(R"J([{"name": "(root files)", "bytes": 100, "files": 1, "dirs": 0},
                            {"name": "docs", "bytes": 55, "files": 3, "dirs": 3}])J"));
  EXPECT_EQ(record["root_entries"],
            Json::parse(R"J([{"name": "docs", "type": "dir"}, {"name": "top.bin", "type": "file", "bytes": 100}])J"));
  EXPECT_EQ(record["largest_files"], Json::parse(R"J([{"path": "top.bin", "bytes": 100}, {"path": "docs/a.TXT", "bytes": 30},
      {"path": "docs/b.txt", "bytes": 20}, {"path": "docs/deep/c", "bytes": 5}])J"));
  // A.TXT and b.txt under ".txt"; a name without a dot under the no-extension label.
  EXPECT_EQ(record["file_types"], Json::parse(R"J([{"extension": ".txt", "count": 2}, {"extension": ".bin", "count": 1},
      {"extension": "[بدون امتداد]", "count": 1}])J"));
  EXPECT_EQ(record["notes"].size(), 2u);
  EXPECT_EQ(record["excluded_names"].front(), "$recycle.bin");
}

// Five entries are skipped here: node_modules, .git, .aws, the link to "real" and the loop link.
// "real" is an ordinary empty folder and is entered.
TEST_F(DriveAnalyzerTest, ExcludedSensitiveAndLinkedFoldersAreCountedNeverEntered) {
  file("node_modules/pkg/index.js");
  file(".git/HEAD");
  file(".aws/config");  // sensitive to the policy, not in the excluded names
  file("Temp/x.tmp");
  folder("real");
  stdfs::create_directory_symlink(root_ / "real", root_ / "link");
  // This link names itself, so following it cannot end. The test expects it to be counted as
  // skipped rather than as an access error.
  stdfs::create_symlink(root_ / "loop", root_ / "loop");  // a link loop
  const Json record = analyze();
  EXPECT_EQ(record["files"], 1);  // only Temp/x.tmp
  EXPECT_EQ(record["skipped"], 5);
  EXPECT_EQ(record["access_errors"], 0);
  EXPECT_EQ(record["clutter_candidates"], Json::array({"Temp"}));
  // No path from inside a skipped folder may show up among the largest files.
  for (const Json& file : record["largest_files"]) EXPECT_EQ(file["path"], "Temp/x.tmp");
}

// "quick" enters a at depth one and b at depth two. c is counted as a directory but its contents
// are never read, so only seen.txt is found.
TEST_F(DriveAnalyzerTest, QuickSeesTwoLevelsDeep) {
  file("a/b/seen.txt");
  file("a/b/c/hidden.txt");
  const Json record = analyze("quick");
  EXPECT_EQ(record["files"], 1);
  EXPECT_EQ(record["directories"], 3);  // a, b and c itself
  EXPECT_EQ(record["skipped"], 1);      // c, not entered
  EXPECT_TRUE(record["complete"].get<bool>());
}

TEST_F(DriveAnalyzerTest, EntryLimitStopsTheScan) {
  // Each temporary ofstream creates an empty file in the root and closes it at once, so all 25010
  // entries sit at one level.
  for (int i = 0; i < 25010; ++i) std::ofstream(root_ / ("f" + std::to_string(i)));
  const Json record = analyze("quick");
  EXPECT_FALSE(record["complete"].get<bool>());
  EXPECT_EQ(record["limit_reason"], "entry_limit");
  // From these numbers, quick mode stops after 25000 entries. The 25001st is counted as scanned,
  // which is what trips the limit. The lists in the record stay capped at 250 root entries and 20
  // largest files.
  EXPECT_EQ(record["scanned_entries"], 25001);  // the entry past the limit is counted, not examined
  EXPECT_EQ(record["files"], 25000);
  EXPECT_EQ(record["root_entries"].size(), 250u);
  EXPECT_EQ(record["largest_files"].size(), 20u);
}

// Each level adds "/d", two characters, so the chain goes far deeper than the 20 levels "deep"
// mode enters.
TEST_F(DriveAnalyzerTest, DeepNestingNeedsNoRecursion) {
  stdfs::path path = root_;
  while (path.string().size() < 3000) {
    path /= "d";
    stdfs::create_directory(path);
  }
  const Json record = analyze("deep");
  EXPECT_EQ(record["directories"], 20 + 1);  // 20 levels entered, the 21st seen and skipped
  EXPECT_EQ(record["skipped"], 1);
}

// The first call has a valid directory and a bad mode ("Quick" in capitals), so it shows the mode
// check. The later calls still pass the bad mode but get the directory or read-root refusal, so
// those checks run before the mode is examined.
TEST_F(DriveAnalyzerTest, RefusalsComeInOrder) {
  file("plain.txt");
  EXPECT_EQ(failure([&] { analyzer_.analyze(root_, "Quick"); }), ANALYZE_MODE_MESSAGE);
  EXPECT_EQ(failure([&] { analyzer_.analyze(root_ / "plain.txt", "Quick"); }), ANALYZE_NOT_DIRECTORY_MESSAGE);
  EXPECT_EQ(failure([&] { analyzer_.analyze(root_ / "missing", "quick"); }), ANALYZE_NOT_DIRECTORY_MESSAGE);
  // The home folder is a directory, but it lies above the only read root.
  EXPECT_TRUE(failure([&] { analyzer_.analyze(home_.path(), "Quick"); }).starts_with("المسار خارج جذور القراءة"));
}

TEST_F(DriveAnalyzerTest, DrivesAreListedWithTheirPolicyFlag) {
  const Json drives = analyzer_.list_drives();
  ASSERT_FALSE(drives.empty());
  const Json* root = nullptr;
  for (const Json& drive : drives) {
    if (drive["path"] == "/") root = &drive;
  }
  ASSERT_NE(root, nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : root->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "label", "type", "total_bytes", "used_bytes", "free_bytes",
                                            "used_percent", "allowed"}));
  EXPECT_FALSE((*root)["allowed"].get<bool>());  // the read root is a folder below it
  // As the system's disk report counts them: used is what files take, free
  // what a user may still write; the administrator's reserve is neither.
  struct statvfs volume {};
  ASSERT_EQ(::statvfs("/", &volume), 0);
  const auto gib = [](double bytes) { return bytes / (1024.0 * 1024.0 * 1024.0); };
  // used counts blocks no longer free, f_blocks minus f_bfree. free counts only f_bavail, the
  // blocks an unprivileged user may still write. The reserved gap between f_bfree and f_bavail is
  // in neither, so used plus free may fall short of the total.
  const double used = static_cast<double>(volume.f_blocks - volume.f_bfree) * static_cast<double>(volume.f_frsize);
  const double free = static_cast<double>(volume.f_bavail) * static_cast<double>(volume.f_frsize);
  // A tolerance of 0.5 GiB allows for other processes writing to the disk between the two
  // readings.
  EXPECT_NEAR(gib((*root)["used_bytes"].get<double>()), gib(used), 0.5);  // other writers meanwhile
  EXPECT_NEAR(gib((*root)["free_bytes"].get<double>()), gib(free), 0.5);
  EXPECT_LE((*root)["used_bytes"].get<long long>() + (*root)["free_bytes"].get<long long>(),
            (*root)["total_bytes"].get<long long>());

  // policy_ is not rebuilt here, so this expects list_drives to see the changed settings through
  // the same policy object.
  settings_.policy.read_roots = {"/"};
  for (const Json& drive : analyzer_.list_drives()) {
    if (drive["path"] == "/") EXPECT_TRUE(drive["allowed"].get<bool>());
  }
}

}  // namespace
}  // namespace zorvik
