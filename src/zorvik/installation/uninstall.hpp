// Removing an installed copy of the program (`zorvik --uninstall`).
//
// An installation is one folder holding the executable and, beside it, the
// marker file written at installation time; only a folder whose marker names
// this product and application id is ever removed, and never one that holds
// the user's home, nor one that holds, is or lies inside the application
// home (settings, database and logs survive an uninstall). On Windows the removal is a cleanup script run by a
// detached PowerShell after the program has exited; elsewhere the program
// removes the folder and its launcher itself.
//
// Thread-safety: the functions keep no state; run one uninstall at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/system_info.hpp"

namespace zorvik {

// The installation's application id: also the name of the per-user
// uninstall registry key the Windows installer creates.
inline constexpr std::string_view APP_ID = "{7D3A9C41-2E8B-4F65-A1D7-5B0C9E3F8A26}_is1";
inline constexpr std::string_view PRODUCT_NAME = "Zorvik";
inline constexpr std::string_view MARKER_NAME = ".zorvik-install.json";
inline constexpr std::string_view UNINSTALL_LOG_NAME = "Zorvik-uninstall.log";

// A refused or failed uninstall; the message is the user's.
class UninstallError : public Error {
 public:
  explicit UninstallError(const std::string& message, ErrorKind kind = ErrorKind::InvalidArgument)
      : Error(message, kind) {}
  std::string_view type_name() const override { return "UninstallError"; }
};

// The installed executable's file name: "zorvik.exe" in any letter case on
// Windows, exactly "zorvik" elsewhere.
bool is_program_file_name(std::string_view name, os::HostSystem system = os::host_system());

// Why removing `folder` would lose what must survive, under the system's
// path rules: a file-system root, a folder directly below one, the user's
// home folder, a folder containing it, or the application home itself, a
// folder containing it or one inside it. The paths are compared as given
// (resolve them first). True when unsafe.
bool is_unsafe_install_root(std::string_view folder, std::string_view user_home,
                            const std::optional<std::string>& app_home, os::HostSystem system = os::host_system());

// The verified installation folder of `executable` (resolved to its real
// path): the executable's name, its marker, the marker's product and id, and
// a folder safe to remove; also refused is a folder with a "config"
// directory or a build description, which the home probe would take as the
// application home.
// Throws UninstallError with the failed check's message.
std::filesystem::path validate_install_root(const std::filesystem::path& executable);

// The PowerShell cleanup script for Windows. Text values are single-quoted
// with each quote doubled; links inside the folder are removed as links
// before the folder, so that their targets are never entered.
std::string build_cleanup_script(const std::filesystem::path& folder, long process_id,
                                 const std::filesystem::path& log_path);

// The script as PowerShell's -EncodedCommand takes it: UTF-16LE, Base64.
std::string powershell_encoded_command(std::string_view script);

struct UninstallOptions {
  bool silent = false;
  // List what would be removed (through `say`) and remove nothing.
  bool dry_run = false;
  // Empty: the running program's own executable.
  std::filesystem::path executable;
  // Asks the user; empty: the system's yes/no question.
  std::function<bool()> confirm;
  // Lines for the user (the dry run's listing); empty: standard output.
  std::function<void(const std::string&)> say;
};

// Validates, asks unless silent, then removes (Windows: launches the cleanup
// script and returns). A copy that the system's package manager installed is
// refused with the command that removes it, before anything is touched. Returns false when the user declined. Throws
// UninstallError when the installation is refused or its removal failed;
// nothing is removed before validation passed.
bool run_uninstaller(const UninstallOptions& options = {});

// False when "--uninstall" is not among the arguments; otherwise runs the
// uninstaller ("--silent" and "--dry-run" taken from the arguments too) and
// returns true, whatever the user answered. Throws as run_uninstaller.
bool uninstall_requested(const std::vector<std::string>& arguments, UninstallOptions options = {});

// Where the log of an uninstall goes: TMPDIR (TEMP on Windows) when set,
// else the installation folder's parent.
std::filesystem::path uninstall_log_path(const std::filesystem::path& folder);

}  // namespace zorvik
