#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "zorvik/platform/drives.hpp"

namespace zorvik::os {
namespace {

namespace stdfs = std::filesystem;

std::string read_small_file(const stdfs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// The device each volume label names: /dev/disk/by-label holds one link per
// labelled volume.
std::map<stdfs::path, std::string> labels_by_device() {
  std::map<stdfs::path, std::string> labels;
  std::error_code error;
  for (const auto& entry : stdfs::directory_iterator("/dev/disk/by-label", error)) {
    const stdfs::path device = stdfs::canonical(entry.path(), error);
    if (!error) labels[device] = decode_label_escapes(entry.path().filename().string());
  }
  return labels;
}

// Whether the block device (a disk or one of its partitions) is marked
// removable by the kernel.
bool is_removable_device(const stdfs::path& device) {
  if (device.parent_path() != "/dev") return false;
  std::error_code error;
  stdfs::path block = stdfs::canonical(stdfs::path("/sys/class/block") / device.filename(), error);
  if (error) return false;
  if (stdfs::exists(block / "partition", error)) block = block.parent_path();
  return read_small_file(block / "removable").starts_with("1");
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::vector<DriveVolume> drive_volumes() {
  const auto labels = labels_by_device();
  std::vector<DriveVolume> volumes;
  for (const MountEntry& mount : drive_mounts(parse_mountinfo(read_small_file("/proc/self/mountinfo")))) {
    // Single files bound into place (a container's /etc/hosts) hold no drive.
    if (!is_directory(mount.mount_point)) continue;
    std::error_code error;
    const stdfs::path device = mount.source.starts_with("/dev/") ? stdfs::canonical(mount.source, error) : stdfs::path();
    const auto label = error || device.empty() ? labels.end() : labels.find(device);
    DriveVolume volume;
    volume.root = mount.mount_point;
    volume.label = label != labels.end() ? label->second : mount.mount_point;
    volume.type = drive_type_of(mount.file_system, !device.empty() && !error && is_removable_device(device));
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

}  // namespace zorvik::os
