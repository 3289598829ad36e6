/*
 * Parses mount tables and classifies drives without calling the system. parse_mountinfo splits
 * mountinfo-format text into lines and space-separated fields and decodes octal escapes in the
 * mount point, type and source. drive_mounts drops pseudo file systems and everything mounted
 * below them, then keeps the last entry for each mount point. drive_type_of maps a file system
 * type to a drive-type name through the fixed tables. windows_drive_roots and windows_drive_type
 * turn a drive bit mask and a drive-type code into the same kinds of names.
 */
#include "zorvik/platform/drives.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace zorvik::os {
namespace {

// contains matches names exactly and with letter case, so each table lists every spelling it
// accepts.
constexpr std::array<std::string_view, 25> PSEUDO_FILE_SYSTEMS = {
    "proc",       "sysfs",     "cgroup",    "cgroup2",    "devpts",     "devtmpfs",    "tracefs",
    "debugfs",    "securityfs", "pstore",   "bpf",        "configfs",   "fusectl",     "mqueue",
    "hugetlbfs",  "autofs",    "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs",        "squashfs",
    "selinuxfs",  "fuse.gvfsd-fuse", "fuse.portal", "nfsd",
};

constexpr std::array<std::string_view, 15> NETWORK_FILE_SYSTEMS = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "glusterfs", "afs",
    "fuse.sshfs", "fuse.rclone", "fuse.davfs", "davfs", "fuse.glusterfs", "ncpfs",
};

constexpr std::array<std::string_view, 21> DISK_FILE_SYSTEMS = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "vfat", "msdos", "exfat", "ntfs", "ntfs3", "fuseblk",
    "f2fs", "zfs", "jfs", "reiserfs", "hfs", "hfsplus", "apfs", "bcachefs", "nilfs2", "fuse.ntfs-3g",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs of spaces produce no empty fields, so "a  b" gives "a" and "b".
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    if (end > start) fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

// True when `path` lies strictly below `parent` ("/" holds everything).
bool is_below(std::string_view path, std::string_view parent) {
  // "/" holds every other path. For any other parent the next character must be a slash, so
  // "/proc" holds "/proc/x" but not "/process".
  if (parent == "/") return path != "/";
  return path.size() > parent.size() && path.starts_with(parent) && path[parent.size()] == '/';
}

}  // namespace

// A backslash followed by three octal digits becomes one byte: "\040" gives 0*64+4*8+0 = 32, a
// space. The check i + 3 < size makes sure all three digits exist, and any other backslash is
// copied unchanged.
std::string decode_mount_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const bool escape =
        field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
        is_octal(field[i + 3]);
    if (escape) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// A backslash, x and two hex digits in either case become one byte: "\x41" gives 4*16+1 = 65.
std::string decode_label_escapes(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && hex_value(name[i + 2]) >= 0 &&
        hex_value(name[i + 3]) >= 0) {
      out.push_back(static_cast<char>(hex_value(name[i + 2]) * 16 + hex_value(name[i + 3])));
      i += 3;
      continue;
    }
    out.push_back(name[i]);
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const auto fields = split_spaces(text.substr(start, end - start));
    start = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The "-" field must come at index six or later and be followed by at least a type and a
    // source; blank lines and short lines are skipped.
    if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
        fields.end() - separator < 3) {
      continue;
    }
    entries.push_back({decode_mount_escapes(fields[4]), decode_mount_escapes(*(separator + 1)),
                       decode_mount_escapes(*(separator + 2))});
  }
  return entries;
}

bool is_pseudo_file_system(std::string_view file_system) { return contains(PSEUDO_FILE_SYSTEMS, file_system); }

// The checks run in order: network, optical, then RAM types. Only the listed disk types use the
// removable flag, and any other type is unknown.
std::string drive_type_of(std::string_view file_system, bool removable_device) {
  if (contains(NETWORK_FILE_SYSTEMS, file_system)) return "network";
  if (file_system == "iso9660" || file_system == "udf") return "optical";
  if (file_system == "tmpfs" || file_system == "ramfs") return "ramdisk";
  if (!contains(DISK_FILE_SYSTEMS, file_system)) return "unknown";
  return removable_device ? "removable" : "fixed";
}

// A later pseudo mount at a point removes an earlier visible entry there, and is_below hides only
// mounts strictly below a pseudo mount point; an ext4 mount at /sys/x under a sysfs /sys is
// dropped. The map returns drives sorted by mount point.
std::vector<MountEntry> drive_mounts(const std::vector<MountEntry>& entries) {
  std::vector<std::string> hidden;
  std::map<std::string, MountEntry> visible;
  for (const MountEntry& entry : entries) {
    if (is_pseudo_file_system(entry.file_system)) {
      hidden.push_back(entry.mount_point);
      visible.erase(entry.mount_point);
      continue;
    }
    visible[entry.mount_point] = entry;
  }
  std::vector<MountEntry> drives;
  for (const auto& [mount_point, entry] : visible) {
    const bool under_pseudo = std::any_of(hidden.begin(), hidden.end(), [&](const std::string& pseudo) {
      return is_below(mount_point, pseudo);
    });
    if (!under_pseudo) drives.push_back(entry);
  }
  return drives;
}

// Bit 0 stands for A and bit 25 for Z; a mask of 5 sets bits 0 and 2 and gives "A:\" and "C:\".
std::vector<std::string> windows_drive_roots(std::uint32_t mask) {
  std::vector<std::string> roots;
  for (int bit = 0; bit < 26; ++bit) {
    if ((mask >> bit) & 1U) roots.push_back(std::string(1, static_cast<char>('A' + bit)) + ":\\");
  }
  return roots;
}

// Codes 2 to 6 map to names, and any other code, 0 included, gives "unknown".
std::string_view windows_drive_type(unsigned code) {
  switch (code) {
    case 2:
      return "removable";
    case 3:
      return "fixed";
    case 4:
      return "network";
    case 5:
      return "optical";
    case 6:
      return "ramdisk";
    default:
      return "unknown";
  }
}

}  // namespace zorvik::os
