// The coding workspace: a bounded view of a software project on the user's
// disk and the git operations the agent and the desktop may perform on it.
//
// Inspection finds a project's root, reads its marker files and derives the
// command profiles (project_discovery.hpp). The write operations work in two
// steps: a preview checks everything and remembers the change under an id,
// an apply refuses when the repository changed since. Patches are read by our
// own name check before git sees them (patches.hpp). Worktrees live under
// `coding.worktree_root` on "zorvik/" branches and are merged back after a
// conflict check.
//
// Every path passes the policy first. git runs without a shell, with
// `core.quotePath=false`, without the caller's repository variables (GIT_DIR
// and its kin), without our API keys, with English messages and the
// file-system monitor off; read-only commands (which nobody approves) with
// GIT_OPTIONAL_LOCKS=0 and no program that the repository's configuration
// names (filters, textconv, external diff, merge drivers: git_safety.hpp). Refusals are CodingError (the message
// is the user's sentence) or PolicyError; a git that cannot start surfaces as
// the operating system's error.
//
// Thread-safety: every member may be called from any thread. The pending
// patches and merges sit in two tables behind one mutex; applies are
// serialised so that two applies never interleave their check and their git
// command.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "zorvik/coding/coding_error.hpp"
#include "zorvik/coding/project_discovery.hpp"
#include "zorvik/platform/json.hpp"

namespace zorvik {

class PolicyEngine;
struct Settings;

// The messages that callers and tests compare with.
inline constexpr std::string_view NOT_A_PROJECT_FOLDER_MESSAGE = "مسار المشروع ليس مجلداً";
inline constexpr std::string_view NOT_A_GIT_REPOSITORY_MESSAGE = "المشروع ليس مستودع Git";
inline constexpr std::string_view PATCH_SIZE_MESSAGE = "Patch فارغ أو أكبر من الحد الآمن";
inline constexpr std::string_view PATCH_CHECK_FAILED_MESSAGE = "تعذر تطبيق Patch تجريبياً:";
inline constexpr std::string_view PREVIEW_MISSING_MESSAGE = "المعاينة غير موجودة أو انتهت الجلسة؛ أعد المعاينة";
inline constexpr std::string_view REPOSITORY_CHANGED_MESSAGE =
    "تغير المستودع بعد المعاينة؛ أعد إنشاء المعاينة قبل التطبيق";
inline constexpr std::string_view BAD_SELECTION_MESSAGE = "قائمة الملفات المختارة غير صالحة";
inline constexpr std::string_view PATCH_APPLY_FAILED_MESSAGE = "فشل تطبيق Patch:";
inline constexpr std::string_view SOURCE_NOT_FILE_MESSAGE = "المصدر يجب أن يكون ملفاً موجوداً";
inline constexpr std::string_view DESTINATION_EXISTS_MESSAGE = "مسار الوجهة موجود بالفعل";
inline constexpr std::string_view RENAME_OUTSIDE_PROJECT_MESSAGE = "إعادة التسمية يجب أن تبقى داخل المشروع نفسه";
inline constexpr std::string_view WORKTREE_CREATE_FAILED_MESSAGE = "تعذر إنشاء Worktree:";
inline constexpr std::string_view WORKTREE_ROLLBACK_TEXT =
    "يمكن إزالة Worktree مع إبقاء الفرع، أو العودة إلى الفرع الأساسي دون دمج.";
inline constexpr std::string_view WORKTREE_OUTSIDE_MESSAGE = "Worktree خارج مساحة عزل زورفيك";
inline constexpr std::string_view WORKTREE_UNREGISTERED_MESSAGE = "المسار ليس Worktree مسجلاً لهذا المستودع";
inline constexpr std::string_view WORKTREE_DIRTY_MESSAGE = "Worktree يحتوي تغييرات؛ راجعها أو احفظها قبل الإزالة";
inline constexpr std::string_view WORKTREE_FOREIGN_BRANCH_MESSAGE = "Worktree لا يستخدم فرع عزل تابعاً لزورفيك";
inline constexpr std::string_view WORKTREE_UNCOMMITTED_MESSAGE =
    "Worktree يحتوي تغييرات غير محفوظة؛ أنشئ commit قبل معاينة الدمج";
inline constexpr std::string_view MERGE_PREVIEW_MISSING_MESSAGE =
    "معاينة الدمج غير موجودة أو انتهت الجلسة؛ أعد المعاينة";
inline constexpr std::string_view MERGE_BASE_CHANGED_MESSAGE = "تغير الفرع الأساسي بعد المعاينة؛ أعد فحص الدمج";
inline constexpr std::string_view MERGE_STOPPED_MESSAGE = "أُوقف الدمج واستعيد الفرع الأساسي بأمان:";
inline constexpr std::string_view MERGE_BRANCH_MOVED_MESSAGE = "تغير فرع Worktree بعد المعاينة؛ أعد فحص الدمج";
// The branch would write over files the main work tree holds untracked or
// ignored (git takes ignored files as expendable); the paths follow.
inline constexpr std::string_view MERGE_OVERWRITES_UNTRACKED_MESSAGE =
    "يضيف فرع Worktree أو يغير ملفات موجودة في المستودع الرئيسي غير متتبعة أو متجاهلة؛ انقلها أو احذفها قبل الدمج:";
// The repository is in the middle of a merge of the user's own.
inline constexpr std::string_view MERGE_IN_PROGRESS_MESSAGE =
    "يوجد دمج غير مكتمل أو ملفات غير مدموجة في المستودع؛ أكمله أو ألغه أولاً";

// Exit code and combined output (decoded, invalid bytes replaced) of a
// finished process. A non-zero exit code is a value, not an error.
struct ProcessOutput {
  int exit_code = 0;
  std::string output;
};

class CodingWorkspace {
 public:
  // Borrows both; they must outlive the workspace.
  CodingWorkspace(const Settings& settings, const PolicyEngine& policy);
  ~CodingWorkspace();
  CodingWorkspace(const CodingWorkspace&) = delete;
  CodingWorkspace& operator=(const CodingWorkspace&) = delete;

  // --- Inspection and discovery ---

  // Runs `argv` without a shell in `cwd`, standard error merged into the
  // output, `stdin_text` on standard input (the null device without it), for
  // at most `timeout_seconds`. On time-out the process tree is killed and
  // CodingError "انتهت مهلة التنفيذ بعد N ثانية" is thrown; CancelledError
  // when `stop` fires; the OS error when the program cannot start.
  ProcessOutput run(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                    double timeout_seconds = 60, const std::optional<std::string>& stdin_text = std::nullopt,
                    std::stop_token stop = {}) const;

  // The project root of `path` (a file stands for its folder): git's top
  // level when inside a work tree, else the folder itself unless
  // `require_git`. Throws PolicyError or CodingError.
  std::filesystem::path repository_root(const std::filesystem::path& path, bool require_git) const;

  // `root`, `git`, `markers`, `instructions`, `frameworks`,
  // `interface_paths`, `commands` for the root of `path`.
  Json inspect_project(const std::filesystem::path& path) const;

  // Markers the policy would not let be read (a link leaving the roots, a
  // secret) count as absent here and in inspect_project.
  std::vector<FrameworkEntry> detect_frameworks(const std::filesystem::path& root) const;
  std::vector<std::string> discover_interface_paths(const std::filesystem::path& root) const;
  std::vector<CommandProfile> discover_commands(const std::filesystem::path& root) const;

  // The interpreter for "python" profiles: the project's virtual environment
  // (its folder checked by the policy, the interpreter path kept as it is
  // under that folder, since resolving its link would leave the
  // environment), else python3 or python from the search path.
  std::filesystem::path python_executable(const std::filesystem::path& root) const;

  // --- Patches ---

  // `change_id`, `repository`, `files`, `bytes`, `summary` {files, added,
  // removed}. Nothing is written to the work tree.
  Json preview_patch(const std::filesystem::path& path, const std::string& patch);

  // What applying the previewed patch would do, for an approval: {"kind":
  // "patch", "change_id", "repository", "files": [{"path", "operation",
  // "added", "removed"}], "added", "removed", "diff" (the whole patch),
  // "diff_lines", "changed_on_disk", "base" (the hash of the repository
  // state the preview checked)}; "missing": true for an unknown id.
  Json pending_patch(const std::string& change_id) const;
  // `applied`, `repository`, `diff_stat`. Empty `selected_files`: every file.
  Json apply_patch(const std::string& change_id, const std::vector<std::string>& selected_files = {});

  // `repository`, `diff`, `files` of the work tree's unstaged changes.
  Json project_diff(const std::filesystem::path& path, const std::vector<std::string>& files = {}) const;

  // Moves a file inside its project without replacing anything: `source`,
  // `destination` (resolved).
  Json rename_path(const std::filesystem::path& source, const std::filesystem::path& destination) const;

  // --- Worktrees and merges ---

  // `repository`, `worktree`, `branch`, `rollback`.
  Json create_worktree(const std::filesystem::path& path, const std::string& label) const;

  // `removed`, `branch_kept` (always true).
  Json remove_worktree(const std::filesystem::path& path, const std::filesystem::path& worktree) const;

  // `clean` true, `merge_id`, `branch`, `conflicts` []; or `clean` false,
  // `branch`, `conflicts`, `details`. Writes nothing to any work tree. The
  // pending merge keeps the branch's commit. Refused (CodingError) when the
  // branch adds or changes a path that the main work tree holds as an
  // untracked or ignored file.
  Json preview_worktree_merge(const std::filesystem::path& path, const std::filesystem::path& worktree);

  // `merged` true, `branch`, `commit`. Merges exactly the previewed commit;
  // refused when the base or the branch moved since the preview, or when the
  // branch would now write over an untracked or ignored file.
  Json apply_worktree_merge(const std::string& merge_id);

  // The repository snapshot: SHA-256 of status, NUL, unstaged diff, NUL,
  // staged diff. Throws CodingError when git status fails.
  std::string snapshot(const std::filesystem::path& repository) const;

 private:
  struct PendingPatch;
  struct PendingMerge;
  struct Tables;
  struct RegisteredWorktree {
    std::filesystem::path path;
    std::string branch;
  };
  enum class GitAccess { ReadOnly, Writes };

  PathFilter readable_filter() const;

  ProcessOutput git(const std::filesystem::path& cwd, const std::vector<std::string>& arguments, GitAccess access,
                    const std::optional<std::string>& stdin_text = std::nullopt, double timeout_seconds = 60) const;
  std::filesystem::path worktree_root() const;
  std::filesystem::path contained_worktree(const std::filesystem::path& worktree) const;
  void require_registered(const std::filesystem::path& repository, const std::filesystem::path& worktree) const;
  RegisteredWorktree registered_worktree(const std::filesystem::path& repository,
                                         const std::filesystem::path& worktree) const;
  void check_patch_on_disk(const std::filesystem::path& repository, const std::string& name) const;
  void refuse_during_merge(const std::filesystem::path& repository) const;
  bool merge_in_progress(const std::filesystem::path& repository) const;
  std::pair<std::string, std::string> head_state(const std::filesystem::path& repository) const;
  std::string branch_commit(const std::filesystem::path& repository, const std::string& branch) const;
  void refuse_overwriting_untracked(const std::filesystem::path& repository, const std::string& base,
                                    const std::string& commit) const;

  const Settings& settings_;
  const PolicyEngine& policy_;
  std::unique_ptr<Tables> tables_;
  // Serialises applies, so a check and its git command are never interleaved
  // with another apply's.
  mutable std::mutex apply_mutex_;
};

}  // namespace zorvik
