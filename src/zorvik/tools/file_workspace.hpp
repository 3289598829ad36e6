// The file workspace: creating and editing text, code and structured data
// files in two steps. `preview` computes the new text, validates it for its
// format and returns a unified diff and a change id without touching the
// disk; `apply` writes exactly that text, but only while the file still holds
// what the preview read, keeps a copy of the old file under
// "data/file-backups/<change id>/" and replaces the file in one step. Also
// here: directory creation, the two direct writers `write_text_file` and
// `replace_text`, and the tool handlers built on all of them.
//
// Every path goes through the policy's `assert_writable` first. Refusals are
// FileWorkspaceError (a ValidationError, so the registry reports them as
// failed results); file system failures are OsError.
//
// Thread-safety: every member may be called from any number of threads at
// once. Pending plans sit in one map behind one mutex; an apply takes its plan
// out of the map for its whole run (a concurrent apply of the same id is told
// the id is gone), and applies and the two direct writers are serialised, so
// two changes of one file never interleave their check and their write.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/tools/builtin_tools.hpp"

namespace zorvik {

class PolicyEngine;
struct Settings;

// A refusal of the workspace; the message is the sentence the user sees.
class FileWorkspaceError : public ValidationError {
 public:
  explicit FileWorkspaceError(const std::string& message) : ValidationError(message) {}
  std::string_view type_name() const override { return "ValueError"; }
};

// The refusal texts that callers and tests compare with.
inline constexpr std::string_view BAD_OPERATION_MESSAGE = "العملية يجب أن تكون create أو overwrite أو append أو replace";
inline constexpr std::string_view NOT_TEXT_TYPE_MESSAGE =
    "هذا المحرر مخصص للملفات النصية والبرمجية والبيانات المنظمة؛ الملفات الثنائية مثل الصور وWord وExcel تحتاج أداة متخصصة";
inline constexpr std::string_view NOT_A_FILE_MESSAGE = "المسار موجود لكنه ليس ملفاً";
inline constexpr std::string_view MISSING_FOR_OPERATION_MESSAGE = "الملف غير موجود لهذه العملية";
inline constexpr std::string_view OLD_TEXT_REQUIRED_MESSAGE = "old_text مطلوب لعملية replace";
inline constexpr std::string_view OLD_TEXT_COUNT_MESSAGE = "يجب أن يطابق old_text موضعاً واحداً؛ العدد الحالي: ";
inline constexpr std::string_view UNSUPPORTED_FORMAT_MESSAGE = "نوع التنسيق غير مدعوم";
inline constexpr std::string_view BINARY_CONTENT_MESSAGE = "المحتوى يحتوي محارف ثنائية غير مسموحة";
inline constexpr std::string_view RESULT_TOO_LARGE_MESSAGE = "النتيجة أكبر من حد الكتابة الآمن";
inline constexpr std::string_view FILE_TOO_LARGE_MESSAGE = "الملف أكبر من حد التعديل الآمن";
inline constexpr std::string_view NOT_UTF8_MESSAGE = "الملف ثنائي أو ليس UTF-8؛ لا يمكن تعديله كمحتوى نصي بأمان";
inline constexpr std::string_view NO_FREE_NAME_MESSAGE = "تعذر اختيار اسم ملف متاح بعد 998 محاولة";
inline constexpr std::string_view UNKNOWN_CHANGE_MESSAGE = "معاينة التغيير غير موجودة أو انتهت؛ أنشئ معاينة جديدة";
inline constexpr std::string_view CHANGED_SINCE_PREVIEW_MESSAGE = "تغير الملف بعد المعاينة؛ أُوقف الحفظ وأنشئ معاينة جديدة";
inline constexpr std::string_view FILE_IN_THE_WAY_MESSAGE = "يوجد ملف بالمسار نفسه";
inline constexpr std::string_view FILE_EXISTS_MESSAGE = "الملف موجود؛ استخدم overwrite=true بعد المراجعة";
inline constexpr std::string_view CONTENT_TOO_LARGE_MESSAGE = "المحتوى أكبر من حد الكتابة الآمن";
inline constexpr std::string_view FILE_MISSING_MESSAGE = "الملف غير موجود";
inline constexpr std::string_view NO_TEXT_CHANGES = "لا توجد تغييرات نصية";

struct FileChangeRequest {
  std::filesystem::path path;
  std::string operation;  // "create", "overwrite", "append" or "replace", any case
  std::string content;
  std::string old_text;
  std::string new_text;
  std::string format = "auto";
};

// One previewed change, held until it is applied.
struct FileChangePlan {
  std::string id;
  std::filesystem::path path;
  std::string operation;
  std::optional<std::string> before_hash;  // absent when the file did not exist
  std::string before;
  std::string after;
  std::string format;
};

struct FilePreview {
  std::string change_id;
  std::filesystem::path path;            // the target actually planned
  std::filesystem::path requested_path;  // the resolved path asked for
  bool collision_renamed = false;
  std::string operation;
  std::string format;
  bool exists = false;
  std::size_t bytes = 0;
  std::size_t lines = 0;
  std::size_t added_lines = 0;
  std::size_t removed_lines = 0;
  std::string diff;

  Json to_json() const;  // the keys in the order above
};

struct FileApplyResult {
  std::filesystem::path path;
  std::string operation;
  std::string format;
  std::uintmax_t bytes = 0;                    // size on disk after writing
  std::optional<std::filesystem::path> backup;  // absent when the file was new

  Json to_json() const;
};

struct DirectoryResult {
  std::filesystem::path path;
  bool created = false;
  bool already_exists = false;

  Json to_json() const;
};

class FileWorkspace {
 public:
  // Borrows both; they must outlive the workspace.
  FileWorkspace(const Settings& settings, const PolicyEngine& policy);

  FileWorkspace(const FileWorkspace&) = delete;
  FileWorkspace& operator=(const FileWorkspace&) = delete;

  // Plans the change and keeps the plan; writes nothing. Throws
  // FileWorkspaceError, PolicyError, JsonParseError (invalid JSON content)
  // or OsError.
  FilePreview preview(const FileChangeRequest& request);

  // Writes the planned text when the target still holds what the preview
  // read, keeping a backup of an existing file first. The plan is used up on
  // success and kept for a retry on failure. Throws FileWorkspaceError
  // (unknown id, changed file), PolicyError or OsError; on any failure the
  // target is as it was.
  FileApplyResult apply(const std::string& change_id);

  // Creates the directory and its missing parents; an existing directory is
  // reported, an existing file refused.
  DirectoryResult create_directory(const std::filesystem::path& path);

  // Writes a whole file without a preview. Refuses an existing file unless
  // `overwrite`. Returns the resolved path.
  std::filesystem::path write_text_file(const std::filesystem::path& path, const std::string& content,
                                        bool overwrite);

  // Replaces the one occurrence of `old_text` in an existing text file.
  // Returns the resolved path.
  std::filesystem::path replace_text(const std::filesystem::path& path, const std::string& old_text,
                                     const std::string& new_text);

  // The handlers of the workspace's tools by tool name, for
  // register_builtin_tools. They borrow the workspace.
  ToolHandlers tool_handlers();

  // What applying the plan would do, for an approval: {"kind": "file_change",
  // "change_id", "files": [{"path", "operation", "added", "removed"}],
  // "added", "removed", "diff" (whole), "diff_lines", "changed_on_disk"
  // (the target no longer holds what the preview read), "base" (the hash of
  // what it read)}; {"kind":
  // "file_change", "change_id", "missing": true} for an unknown id. Reads the
  // target's current content; changes nothing.
  Json pending_change(const std::string& change_id) const;

  // The number of plans waiting to be applied.
  std::size_t pending_count() const;

  // "data/file-backups" below the application home.
  std::filesystem::path backup_root() const;

  // For tests: called by apply after the temporary file is written and
  // flushed and before it replaces the target.
  void set_before_replace_hook(std::function<void(const std::filesystem::path& temporary)> hook);

 private:
  std::optional<FileChangePlan> take_plan(const std::string& change_id);
  void put_back(FileChangePlan plan);
  FileApplyResult write_plan(const FileChangePlan& plan);

  const Settings& settings_;
  const PolicyEngine& policy_;
  std::function<void(const std::filesystem::path&)> before_replace_hook_;

  mutable std::mutex plans_mutex_;
  std::map<std::string, FileChangePlan> plans_;
  // Held from an apply's check of the target to its rename.
  std::mutex apply_mutex_;
};

}  // namespace zorvik
