/*
 * Tests directory listing and bounded file reads against a temporary folder made for each test.
 * The fixture writes files into that folder and picks listed entries out by name. list_entries
 * reports each entry's kind without following links. read_regular_file_prefix reads at most one
 * byte past a limit and refuses anything that is not a regular file.
 */
#include "zorvik/platform/file_info.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "fakes/temp_home.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;

class FileInfoTest : public ::testing::Test {
 protected:
  // Replaces any earlier file of that name with exactly the given bytes.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
  }
  const fs::DirectoryEntry& entry(const std::vector<fs::DirectoryEntry>& entries, const std::string& name) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
    EXPECT_NE(found, entries.end()) << name;
    return *found;
  }
  testing::TempDir dir_;
};

TEST_F(FileInfoTest, ListsKindsWithoutFollowingLinks) {
  write("file.txt", "12345");
  stdfs::create_directory(dir_.path() / "folder");
  // The link points at a folder but must be listed as a link, which shows the listing does not
  // follow it.
  stdfs::create_directory_symlink(dir_.path() / "folder", dir_.path() / "link");
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe").c_str(), 0600), 0);
  // Both status options are on, and the checks below read the size and the device they fill in.
  const auto entries = fs::list_entries(dir_.path(), {.status_of_directories = true, .status_of_files = true});
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entry(entries, "file.txt").kind, fs::EntryKind::RegularFile);
  EXPECT_EQ(entry(entries, "file.txt").size, 5u);
  EXPECT_EQ(entry(entries, "folder").kind, fs::EntryKind::Directory);
  // A subfolder on the same file system shares the device of the folder that holds it.
  EXPECT_EQ(entry(entries, "folder").device, fs::device_of(dir_.path()));
  EXPECT_EQ(entry(entries, "link").kind, fs::EntryKind::SymbolicLink);
  EXPECT_EQ(entry(entries, "pipe").kind, fs::EntryKind::Other);
}

TEST_F(FileInfoTest, ListingAMissingOrLinkedFolderFails) {
  EXPECT_THROW(fs::list_entries(dir_.path() / "missing"), FileNotFoundError);
  stdfs::create_directory(dir_.path() / "real");
  stdfs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  // Listing through a link to a folder is refused with OsError instead of being followed.
  EXPECT_THROW(fs::list_entries(dir_.path() / "link"), OsError);
}

TEST_F(FileInfoTest, BoundedReadStopsOneBytePastTheLimit) {
  write("big", std::string(1000, 'x'));
  // With a limit of 10 the read returns 11 bytes, so a caller can see the file runs past the
  // limit. With a limit above the file size it returns all 1000.
  EXPECT_EQ(fs::read_regular_file_prefix(dir_.path() / "big", 10).size(), 11u);
  EXPECT_EQ(fs::read_regular_file_prefix(dir_.path() / "big", 5000).size(), 1000u);
  write("empty", "");
  EXPECT_EQ(fs::read_regular_file_prefix(dir_.path() / "empty", 0), "");
}

TEST_F(FileInfoTest, BoundedReadRefusesWhatIsNoRegularFileWithoutBlocking) {
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe").c_str(), 0600), 0);  // no writer: a blocking open would hang
  EXPECT_THROW(fs::read_regular_file_prefix(dir_.path() / "pipe", 100), fs::NotRegularFileError);
  EXPECT_THROW(fs::read_regular_file_prefix(dir_.path(), 100), fs::NotRegularFileError);
  // Besides a pipe and a folder, a file under /proc is refused as well.
  EXPECT_THROW(fs::read_regular_file_prefix("/proc/self/status", 100000), fs::NotRegularFileError);
  EXPECT_THROW(fs::read_regular_file_prefix(dir_.path() / "missing", 100), FileNotFoundError);
}

}  // namespace
}  // namespace zorvik
