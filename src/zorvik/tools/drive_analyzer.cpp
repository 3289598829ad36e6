/*
 * Measures where a folder's space goes by walking its tree from directory listings alone, then
 * turning the tallies into one JSON record. DriveAnalyzer::analyze checks the path with the
 * policy, picks the preset and runs a fresh Scan. Scan::run pops PendingDirectory items off a
 * stack, visit lists and sorts each folder, and visit_directory and visit_file add to the counters
 * and push the subfolders still to be entered. Every folder directly under the root names a bucket
 * that all of its contents are credited to, while files lying in the root share the "(root files)"
 * bucket. Hitting a limit only stops the loop and marks the record incomplete; cancellation throws
 * and yields no record.
 */
#include "zorvik/tools/drive_analyzer.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <queue>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "zorvik/platform/drives.hpp"
#include "zorvik/platform/file_info.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/numbers.hpp"
#include "zorvik/platform/system_info.hpp"
#include "zorvik/platform/text.hpp"
#include "zorvik/tools/policy.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {

namespace stdfs = std::filesystem;

namespace {

// Caps on the lists the record shows; the counters and byte totals themselves are never capped.
constexpr std::size_t ROOT_ENTRY_LIMIT = 250;
constexpr std::size_t TOP_FOLDER_LIMIT = 25;
constexpr std::size_t LARGEST_FILE_LIMIT = 20;
constexpr std::size_t FILE_TYPE_LIMIT = 20;
constexpr std::size_t CLUTTER_LIMIT = 20;
constexpr std::string_view ROOT_FILES_BUCKET = "(root files)";
constexpr std::string_view NO_EXTENSION = "[بدون امتداد]";
constexpr std::string_view METADATA_NOTE = "التحليل يعتمد على بيانات الملفات الوصفية ولا يقرأ محتواها.";
constexpr std::string_view PARTIAL_NOTE = "أحجام المجلدات مرصودة ضمن حدود العمق والوقت، وقد تكون جزئية إذا لم يكتمل الفحص.";

// A linear search, over tables that hold at most 18 names where it is used.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
  return std::find(table.begin(), table.end(), value) != table.end();
}

// The extension of a file name, lower-cased, from its last dot; a dot that
// starts or ends the name makes none (".bashrc", "notes.").
std::string extension_of(std::string_view name) {
  // Keeps the dot: "Report.PDF" gives ".pdf" and "archive.tar.gz" gives ".gz", while "README" and
  // ".bashrc" both land in the NO_EXTENSION group.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::string(NO_EXTENSION);
  return text::to_lower(text::sanitize_utf8(name.substr(dot)));
}

// A folder still to be listed. path is where it lies on disk, relative is its path below the root
// as the record shows it, depth is 0 for the root itself, and bucket is the index into buckets_
// that its contents are credited to.
struct PendingDirectory {
  stdfs::path path;
  stdfs::path relative;
  int depth;
  std::size_t bucket;  // meaningless at depth 0
};

struct Bucket {
  std::string name;
  std::uint64_t bytes = 0;
  long long files = 0;
  long long dirs = 0;
};

// Orders by size, then by path, so two different files of equal size never tie and the kept set
// does not depend on the order of visiting.
struct SizedPath {
  std::uint64_t size;
  std::string path;
  bool operator>(const SizedPath& other) const {
    return size != other.size ? size > other.size : path > other.path;
  }
};

// One scan's tallies, in the order the record shows them.
class Scan {
 public:
  // started_ is set as the Scan is built, so the time limit counts from construction rather than
  // from run.
  Scan(stdfs::path root, const ScanPreset& preset) : root_(std::move(root)), preset_(preset) {}

  Json run(std::stop_token stop);

 private:
  bool limit_reached_before_directory();
  void visit(const PendingDirectory& directory);
  void visit_directory(const PendingDirectory& parent, const fs::DirectoryEntry& entry, const std::string& folded);
  void visit_file(const PendingDirectory& parent, const fs::DirectoryEntry& entry);
  std::size_t bucket_named(std::string name);
  void record_root_entry(Json entry);
  void offer_largest(std::uint64_t size, std::string path);
  Json record(double elapsed) const;

  const stdfs::path root_;
  const ScanPreset preset_;
  // The device of the root; a subfolder on any other device is skipped, not entered.
  std::uint64_t root_device_ = 0;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // Used last-in first-out, so the walk is depth-first, and the subfolders of one folder, pushed
  // in sorted order, are entered in the reverse of that order.
  std::vector<PendingDirectory> stack_;
  // Set once a limit is hit; its presence alone makes the record incomplete.
  std::optional<std::string> limit_reason_;

  long long scanned_entries_ = 0;
  long long files_ = 0;
  long long directories_ = 0;
  std::uint64_t observed_bytes_ = 0;
  long long skipped_ = 0;
  long long access_errors_ = 0;
  Json root_entries_ = Json::array();
  std::vector<Bucket> buckets_;
  std::unordered_map<std::string, std::size_t> bucket_index_;
  // A min-heap of at most LARGEST_FILE_LIMIT files, so its top is the smallest file kept and the
  // first to be evicted.
  std::priority_queue<SizedPath, std::vector<SizedPath>, std::greater<>> largest_;
  // Extension counts in order of first appearance, looked up through file_type_index_; that order
  // is what breaks ties in the later stable sort.
  std::vector<std::pair<std::string, long long>> file_types_;
  std::unordered_map<std::string, std::size_t> file_type_index_;
  std::vector<std::string> clutter_;
};

Json Scan::run(std::stop_token stop) {
  // Read before any listing so that every entry can be compared with it.
  root_device_ = fs::device_of(root_);
  // The root starts at depth 0; its bucket value is never read, because entries at depth 0 pick
  // their own bucket.
  stack_.push_back({root_, stdfs::path(), 0, 0});
  while (!stack_.empty()) {
    // Checked once per folder. Throwing discards every tally, so a cancelled scan returns nothing.
    if (stop.stop_requested()) throw CancelledError();
    if (limit_reached_before_directory()) break;
    const PendingDirectory directory = std::move(stack_.back());
    stack_.pop_back();
    visit(directory);
    // visit may stop part-way through a folder on the entry limit; the rest of the stack is then
    // left unvisited.
    if (limit_reason_) break;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
  return record(elapsed.count());
}

// The time limit is tested only here, between folders, so one very large folder listing can run
// past max_seconds. The entry test uses >= because visit may already have counted exactly
// max_entries: with the quick preset's 25000, a scan that reached 25000 entries stops here before
// listing another folder.
bool Scan::limit_reached_before_directory() {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started_;
  if (scanned_entries_ >= preset_.max_entries) {
    limit_reason_ = "entry_limit";
  } else if (elapsed.count() >= preset_.max_seconds) {
    limit_reason_ = "time_limit";
  }
  return limit_reason_.has_value();
}

// A folder that cannot be listed counts once in access_errors_ and adds nothing else, its
// subfolders included.
void Scan::visit(const PendingDirectory& directory) {
  std::vector<fs::DirectoryEntry> entries;
  try {
    entries = fs::list_entries(directory.path, {.status_of_directories = true, .status_of_files = true});
  } catch (const OsError&) {
    ++access_errors_;
    return;
  }
  // Directories first, then by case-folded name.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(entries.size());
  // Names are case-folded once here and reused for the sort and for the clutter and exclusion
  // tests in visit_directory.
  for (std::size_t i = 0; i < entries.size(); ++i) order.emplace_back(text::fold_case(entries[i].name), i);
  // Folders come before files, then folded names decide, so the root entries and the clutter list
  // come out in a fixed order.
  std::sort(order.begin(), order.end(), [&](const auto& left, const auto& right) {
    const bool left_dir = entries[left.second].kind == fs::EntryKind::Directory;
    const bool right_dir = entries[right.second].kind == fs::EntryKind::Directory;
    if (left_dir != right_dir) return left_dir;
    return left.first < right.first;
  });

  for (const auto& [folded, index] : order) {
    const fs::DirectoryEntry& entry = entries[index];
    // The count rises before the test, so the entry that breaks the limit is counted: with
    // max_entries 25000, the 25001st entry stops the scan and scanned_entries reports 25001.
    if (++scanned_entries_ > preset_.max_entries) {
      limit_reason_ = "entry_limit";
      return;
    }
    if (entry.failed) {
      ++access_errors_;
    } else if (entry.kind == fs::EntryKind::SymbolicLink) {
      ++skipped_;
    } else if (entry.kind == fs::EntryKind::Directory) {
      visit_directory(directory, entry, folded);
    } else if (entry.kind == fs::EntryKind::RegularFile) {
      visit_file(directory, entry);
    }
  }
}

void Scan::visit_directory(const PendingDirectory& parent, const fs::DirectoryEntry& entry, const std::string& folded) {
  const stdfs::path relative = parent.relative / entry.name;
  // A folder at root level gets the bucket of its own sanitized name; deeper folders inherit their
  // parent's bucket.
  const std::size_t bucket = parent.depth == 0 ? bucket_named(text::sanitize_utf8(entry.name)) : parent.bucket;
  // A folder is counted, and listed as a root entry, before the decision whether to enter it, so
  // skipped folders still appear in these counts.
  ++directories_;
  ++buckets_[bucket].dirs;
  if (parent.depth == 0) record_root_entry(Json{{"name", text::sanitize_utf8(entry.name)}, {"type", "dir"}});
  // Tested before exclusion and depth, so an excluded folder, or one too deep to enter, can still
  // be named as clutter; only the first CLUTTER_LIMIT found are kept.
  if (contains(CLUTTER_NAMES, folded) && clutter_.size() < CLUTTER_LIMIT) {
    clutter_.push_back(text::sanitize_utf8(relative.string()));
  }
  const stdfs::path path = parent.path / entry.name;
  // A folder is excluded either by its name in EXCLUDED_DIRECTORIES or by the policy's
  // sensitive-path test on its full path.
  const bool excluded = is_excluded_directory(folded) || PolicyEngine::is_sensitive_resolved_path(path);
  // Another file system mounted here is another drive.
  const bool other_volume = entry.device != root_device_;
  // With the quick preset (max_depth 2), the root's subfolders are pushed at depth 1 and theirs at
  // depth 2; folders found inside a depth-2 folder are counted and skipped, so listing reaches at
  // most two folder levels below the root.
  if (excluded || other_volume || parent.depth >= preset_.max_depth) {
    ++skipped_;
    return;
  }
  stack_.push_back({path, relative, parent.depth + 1, bucket});
}

void Scan::visit_file(const PendingDirectory& parent, const fs::DirectoryEntry& entry) {
  // Files lying in the root itself go to the "(root files)" bucket, which is created the first
  // time such a file is met.
  const std::size_t bucket = parent.depth == 0 ? bucket_named(std::string(ROOT_FILES_BUCKET)) : parent.bucket;
  ++files_;
  // entry.size comes from the listing's metadata; no file is opened.
  observed_bytes_ += entry.size;
  ++buckets_[bucket].files;
  buckets_[bucket].bytes += entry.size;
  const std::string extension = extension_of(entry.name);
  // try_emplace gives the existing index, or reserves the next one, which the emplace_back below
  // then fills.
  const auto [type, inserted] = file_type_index_.try_emplace(extension, file_types_.size());
  if (inserted) file_types_.emplace_back(extension, 0);
  ++file_types_[type->second].second;
  if (parent.depth == 0) {
    record_root_entry(Json{{"name", text::sanitize_utf8(entry.name)}, {"type", "file"}, {"bytes", entry.size}});
  }
  // The path offered is relative to the root, like the folder names in top_folders.
  offer_largest(entry.size, text::sanitize_utf8((parent.relative / entry.name).string()));
}

// Returns the index of the bucket with this name, appending an empty bucket the first time. Names
// that come out equal after sanitizing share one bucket.
std::size_t Scan::bucket_named(std::string name) {
  const auto [found, inserted] = bucket_index_.try_emplace(name, buckets_.size());
  if (inserted) buckets_.push_back(Bucket{std::move(name)});
  return found->second;
}

void Scan::record_root_entry(Json entry) {
  // Only the first ROOT_ENTRY_LIMIT root entries in sorted order are kept, so when the root holds
  // more, files are dropped before folders.
  if (root_entries_.size() < ROOT_ENTRY_LIMIT) root_entries_.push_back(std::move(entry));
}

// A full heap admits a candidate only when it beats the smallest kept file under operator>. If the
// smallest kept file is a 10 MB "a.bin", a 10 MB "b.bin" replaces it, while a 10 MB "0.bin" does
// not.
void Scan::offer_largest(std::uint64_t size, std::string path) {
  SizedPath candidate{size, std::move(path)};
  if (largest_.size() < LARGEST_FILE_LIMIT) {
    largest_.push(std::move(candidate));
  } else if (candidate > largest_.top()) {
    largest_.pop();
    largest_.push(std::move(candidate));
  }
}

Json Scan::record(double elapsed) const {
  // Works on a copy so that record stays const; the stable sort leaves buckets of equal size in
  // the order they were first met.
  std::vector<Bucket> buckets = buckets_;
  std::stable_sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) { return a.bytes > b.bytes; });
  Json top_folders = Json::array();
  for (std::size_t i = 0; i < buckets.size() && i < TOP_FOLDER_LIMIT; ++i) {
    top_folders.push_back(
        Json{{"name", buckets[i].name}, {"bytes", buckets[i].bytes}, {"files", buckets[i].files}, {"dirs", buckets[i].dirs}});
  }
  // Popping a copy of the min-heap yields the smallest file first; reversing puts the largest
  // first.
  auto heap = largest_;
  std::vector<SizedPath> largest;
  while (!heap.empty()) {
    largest.push_back(heap.top());
    heap.pop();
  }
  std::reverse(largest.begin(), largest.end());
  Json largest_files = Json::array();
  for (const SizedPath& file : largest) largest_files.push_back(Json{{"path", file.path}, {"bytes", file.size}});

  auto types = file_types_;
  std::stable_sort(types.begin(), types.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json file_types = Json::array();
  for (std::size_t i = 0; i < types.size() && i < FILE_TYPE_LIMIT; ++i) {
    file_types.push_back(Json{{"extension", types[i].first}, {"count", types[i].second}});
  }
  // A sorted copy of the exclusion table, so the record lists it alphabetically rather than in
  // table order.
  std::vector<std::string_view> excluded(EXCLUDED_DIRECTORIES.begin(), EXCLUDED_DIRECTORIES.end());
  std::sort(excluded.begin(), excluded.end());

  Json record = Json::object();
  record["root"] = text::sanitize_utf8(root_.string());
  record["mode"] = preset_.mode;
  // The scan is complete only when no limit fired and nothing was left on the stack.
  record["complete"] = !limit_reason_ && stack_.empty();
  record["limit_reason"] = limit_reason_ ? Json(*limit_reason_) : Json(nullptr);
  record["elapsed_seconds"] = numbers::round_decimal(elapsed, 2);
  record["scanned_entries"] = scanned_entries_;
  record["files"] = files_;
  record["directories"] = directories_;
  record["observed_bytes"] = observed_bytes_;
  record["skipped"] = skipped_;
  record["access_errors"] = access_errors_;
  record["root_entries"] = root_entries_;
  record["top_folders"] = std::move(top_folders);
  record["largest_files"] = std::move(largest_files);
  record["file_types"] = std::move(file_types);
  record["clutter_candidates"] = clutter_;
  record["excluded_names"] = excluded;
  record["notes"] = Json::array({METADATA_NOTE, PARTIAL_NOTE});
  return record;
}

double used_percent(std::uint64_t used, std::uint64_t total) {
  // A drive that reports zero total bytes gives 0 instead of a division by zero; otherwise 250
  // used of 1000 gives 25.0, rounded to one decimal.
  if (total == 0) return 0.0;
  return numbers::round_decimal(static_cast<double>(used) / static_cast<double>(total) * 100.0, 1);
}

}  // namespace

std::optional<ScanPreset> scan_preset(std::string_view mode) {
  // An exact, case-sensitive match: "Quick" finds no preset.
  for (const ScanPreset& preset : SCAN_PRESETS) {
    if (preset.mode == mode) return preset;
  }
  return std::nullopt;
}

bool is_excluded_directory(std::string_view folded_name) { return contains(EXCLUDED_DIRECTORIES, folded_name); }

DriveAnalyzer::DriveAnalyzer(const PolicyEngine& policy) : policy_(policy) {}

Json DriveAnalyzer::list_drives() const {
  Json drives = Json::array();
  for (const os::DriveVolume& volume : os::drive_volumes()) {
    os::DiskUsage usage;
    try {
      usage = os::disk_usage(volume.root);
    } catch (const OsError&) {
      continue;  // no medium, or gone since the listing
    }
    const std::uint64_t used = usage.used_bytes;
    Json drive = Json::object();
    drive["path"] = text::sanitize_utf8(volume.root.string());
    drive["label"] = volume.label.empty() ? std::string(UNNAMED_DRIVE_LABEL) : text::sanitize_utf8(volume.label);
    drive["type"] = volume.type;
    drive["total_bytes"] = usage.total_bytes;
    drive["used_bytes"] = used;
    drive["free_bytes"] = usage.free_bytes;
    drive["used_percent"] = used_percent(used, usage.total_bytes);
    // A drive the policy will not read is still listed, only flagged false.
    drive["allowed"] = policy_.is_readable(volume.root);
    drives.push_back(std::move(drive));
  }
  return drives;
}

Json DriveAnalyzer::analyze(const stdfs::path& path, std::string_view mode, std::stop_token stop) const {
  // The path the policy returns, not the one given, is the scan root and is what the record shows.
  const stdfs::path root = policy_.assert_readable(path);
  std::error_code error;
  // A status error counts as not a folder. The checks run in the order policy, folder, mode, so a
  // bad path is reported even when the mode is bad too.
  if (!stdfs::is_directory(root, error)) throw ValidationError(std::string(ANALYZE_NOT_DIRECTORY_MESSAGE));
  const auto preset = scan_preset(mode);
  if (!preset) throw ValidationError(std::string(ANALYZE_MODE_MESSAGE));
  // A fresh Scan per call means concurrent analyses share no tally.
  return Scan(root, *preset).run(stop);
}

ToolHandlers DriveAnalyzer::tool_handlers() const {
  ToolHandlers handlers;
  // The handlers capture this, so the analyzer must outlive the returned map.
  handlers["list_drives"] = [this](const Json&, std::stop_token) {
    const Json drives = list_drives();
    // The metadata carries only the number of drives listed.
    return ToolResult(true, json::dump_spaced(drives), Json{{"drives", drives.size()}});
  };
  handlers["analyze_drive"] = [this](const Json& arguments, std::stop_token stop) {
    const std::string path = text_argument(arguments, "path");
    // The mode goes to the analyzer as given: anything but a preset's name,
    // a number included, fails with the mode message.
    std::string mode = "standard";
    // An absent or null mode leaves "standard".
    const auto given = arguments.find("mode");
    if (given != arguments.end() && !given->is_null()) mode = given->is_string() ? given->get<std::string>() : "";
    const Json record = analyze(path, mode, stop);
    // The metadata repeats four summary fields of the record; the full record goes into the text.
    Json metadata{{"root", record["root"]},
                  {"mode", record["mode"]},
                  {"complete", record["complete"]},
                  {"scanned_entries", record["scanned_entries"]}};
    return ToolResult(true, json::dump_spaced(record), std::move(metadata));
  };
  return handlers;
}

}  // namespace zorvik
