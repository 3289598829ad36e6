/*
 * Tests the mount table and drive helpers in the os namespace. parse_mountinfo turns mountinfo
 * text into entries with their escapes decoded, and drive_mounts narrows those entries down to
 * real drives. drive_type_of, windows_drive_roots and windows_drive_type map file systems, drive
 * masks and type codes to type names. Every test except the last feeds fixed input; the last calls
 * drive_volumes on the running machine.
 */
#include "zorvik/platform/drives.hpp"

#include <gtest/gtest.h>

namespace zorvik {
namespace {

TEST(MountTable, ParsesLinesAndDecodesEscapes) {
  // Each line lists fields, then a "-" separator, then the file system and the source. The third
  // line has no separator and is dropped, so three entries come back. The octal escapes decode to
  // a space, a backslash and a tab, as the expected values show.
  const std::string text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "40 27 8:17 / /media/My\\040Stick rw shared:5 master:1 - vfat /dev/sdb1 rw\n"
      "garbage line without separator\n"
      "41 27 0:50 / /mnt/back\\134slash rw - nfs4 server:/export\\011x rw\n";
  const auto entries = os::parse_mountinfo(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].mount_point, "/");
  EXPECT_EQ(entries[0].file_system, "ext4");
  EXPECT_EQ(entries[0].source, "/dev/vda");
  EXPECT_EQ(entries[1].mount_point, "/media/My Stick");  // optional fields before "-" skipped
  EXPECT_EQ(entries[1].file_system, "vfat");
  EXPECT_EQ(entries[2].mount_point, "/mnt/back\\slash");
  EXPECT_EQ(entries[2].source, "server:/export\tx");
  EXPECT_EQ(os::decode_mount_escapes("a\\04"), "a\\04");  // a cut escape stays as written
}

TEST(MountTable, DrivesLeaveOutPseudoFileSystemsAndWhatLiesBelowThem) {
  // The list holds pseudo file systems, tmpfs mounts under them, a snap loop mount and a point
  // mounted twice. Only "/", "/home" and "/mnt/data" survive, and they come back ordered by mount
  // point.
  const std::vector<os::MountEntry> entries = {
      {"/proc", "proc", "proc"},
      {"/sys", "sysfs", "sysfs"},
      {"/sys/fs/cgroup", "tmpfs", "tmpfs"},  // below a pseudo file system
      {"/dev", "devtmpfs", "devtmpfs"},
      {"/dev/shm", "tmpfs", "tmpfs"},
      {"/", "ext4", "/dev/vda"},
      {"/snap/core/1", "squashfs", "/dev/loop0"},
      {"/mnt/data", "ext4", "/dev/sdb1"},
      {"/mnt/data", "xfs", "/dev/sdc1"},  // mounted over the first: the one visible
      {"/home", "btrfs", "/dev/sda2"},
  };
  const auto drives = os::drive_mounts(entries);
  std::vector<std::string> points;
  for (const auto& drive : drives) points.push_back(drive.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/home", "/mnt/data"}));
  // Of the two mounts on "/mnt/data", the later one wins, so the kept entry reports xfs.
  EXPECT_EQ(drives[2].file_system, "xfs");
}

TEST(MountTable, DriveTypes) {
  struct Row {
    std::string file_system;
    bool removable;
    std::string type;
  };
  // Network and optical types follow from the file system alone. vfat and exfat count as removable
  // when flagged. overlay or an unknown name gives "unknown" whatever the flag says.
  const Row rows[] = {
      {"nfs4", false, "network"}, {"cifs", false, "network"},     {"fuse.sshfs", false, "network"},
      {"iso9660", true, "optical"}, {"udf", false, "optical"},    {"tmpfs", false, "ramdisk"},
      {"vfat", true, "removable"},  {"ext4", false, "fixed"},     {"exfat", true, "removable"},
      {"overlay", false, "unknown"}, {"whatever", true, "unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file_system);
    EXPECT_EQ(os::drive_type_of(row.file_system, row.removable), row.type);
  }
  EXPECT_TRUE(os::is_pseudo_file_system("cgroup2"));
  EXPECT_FALSE(os::is_pseudo_file_system("ext4"));
}

TEST(MountTable, LabelEscapes) {
  EXPECT_EQ(os::decode_label_escapes("My\\x20Stick"), "My Stick");
  EXPECT_EQ(os::decode_label_escapes("odd\\x2"), "odd\\x2");
}

TEST(WindowsDrives, MaskGivesRootsInLetterOrder) {
  EXPECT_EQ(os::windows_drive_roots(0), std::vector<std::string>{});
  // Bit n stands for the nth letter counting from A: 0b1101 sets bits 0, 2 and 3, which gives A, C
  // and D.
  EXPECT_EQ(os::windows_drive_roots(0b1101), (std::vector<std::string>{"A:\\", "C:\\", "D:\\"}));
  EXPECT_EQ(os::windows_drive_roots(1U << 25 | 1U << 26), std::vector<std::string>{"Z:\\"});  // no 27th letter
}

TEST(WindowsDrives, TypeCodes) {
  // Codes 2 to 6 map to removable, fixed, network, optical and ramdisk; 0, 1 and 7 read as
  // unknown.
  const std::pair<unsigned, std::string_view> rows[] = {{0, "unknown"}, {1, "unknown"}, {2, "removable"},
                                                        {3, "fixed"},   {4, "network"}, {5, "optical"},
                                                        {6, "ramdisk"}, {7, "unknown"}};
  for (const auto& [code, name] : rows) {
    SCOPED_TRACE(code);
    EXPECT_EQ(os::windows_drive_type(code), name);
  }
}

TEST(DriveVolumes, ThisMachineHasItsRootAndNoPseudoFileSystem) {
  const auto volumes = os::drive_volumes();
  ASSERT_FALSE(volumes.empty());
  // Runs on the real mount table, so it checks only what any machine has: a root volume, nothing
  // under /proc or /sys, and a label on each volume.
  EXPECT_TRUE(std::any_of(volumes.begin(), volumes.end(), [](const auto& volume) { return volume.root == "/"; }));
  for (const auto& volume : volumes) {
    SCOPED_TRACE(volume.root.string());
    EXPECT_FALSE(volume.root.string().starts_with("/proc"));
    EXPECT_FALSE(volume.root.string().starts_with("/sys"));
    EXPECT_FALSE(volume.label.empty());
  }
}

}  // namespace
}  // namespace zorvik
