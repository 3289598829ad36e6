// The machine's drives as a user knows them. On Windows these are the
// logical drives "A:\" to "Z:\"; here they are the mounted file systems that
// hold files (the kernel's pseudo file systems and squashfs images left out),
// one per mount point. Capacity is asked separately (os::disk_usage).
//
// The rules that turn the system's answers into drives are pure functions,
// tested on every platform, the Windows forms among them. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::os {

struct DriveVolume {
  std::filesystem::path root;  // "C:\" or a mount point
  std::string label;           // empty when the volume has none
  std::string type;            // "removable", "fixed", "network", "optical", "ramdisk" or "unknown"
};

// The drives in root order (drive letters, mount points), each once.
std::vector<DriveVolume> drive_volumes();

// One line of /proc/self/mountinfo.
struct MountEntry {
  std::string mount_point;  // escapes such as "\040" decoded
  std::string file_system;  // "ext4", "nfs4", "fuse.sshfs"
  std::string source;       // "/dev/sda1", "server:/export", "tmpfs"
};

// The entries of a mountinfo text, in its order; malformed lines skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// A field of the mount table with its octal escapes ("\040" a space,
// "\011" a tab, "\012" a line feed, "\134" a backslash) decoded.
std::string decode_mount_escapes(std::string_view field);

// A name of /dev/disk/by-label with udev's "\x20" escapes decoded.
std::string decode_label_escapes(std::string_view name);

// The kernel's own file systems and images that are no drive of the user's:
// proc, sysfs, cgroup, devpts, devtmpfs, tracefs, squashfs and the like.
bool is_pseudo_file_system(std::string_view file_system);

// The drive type of a file system: network file systems "network", iso9660
// and udf "optical", tmpfs and ramfs "ramdisk", a disk file system on a
// removable device "removable", on another device "fixed", else "unknown".
std::string drive_type_of(std::string_view file_system, bool removable_device);

// The mounts that are drives: pseudo file systems and everything mounted
// below one left out, each mount point once (the mount made last is the one
// visible there), sorted by mount point.
std::vector<MountEntry> drive_mounts(const std::vector<MountEntry>& entries);

// Windows: the roots "A:\" .. "Z:\" of the set bits of the logical drive
// mask (bit 0 is A), in letter order.
std::vector<std::string> windows_drive_roots(std::uint32_t mask);

// Windows: the name of a drive type code (2 "removable", 3 "fixed",
// 4 "network", 5 "optical", 6 "ramdisk", any other "unknown").
std::string_view windows_drive_type(unsigned code);

}  // namespace zorvik::os
