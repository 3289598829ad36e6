#include "zorvik/installation/uninstall.hpp"

#include <algorithm>
#include <iostream>

#include "zorvik/core/app_paths.hpp"
#include "zorvik/platform/base64.hpp"
#include "zorvik/platform/child_process.hpp"
#include "zorvik/platform/dialogs.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/instances.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/os.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* IDENTITY_FAILED = "تعذر التحقق من هوية تثبيت زورفيك.";
constexpr const char* MARKER_DAMAGED = "علامة تثبيت زورفيك تالفة.";
constexpr const char* PACKAGE_MISMATCH = "معرّف حزمة التثبيت غير مطابق.";
constexpr const char* UNSAFE_FOLDER = "مسار تثبيت غير آمن للإزالة: ";
// A packaged copy belongs to the package manager: "remove it with ..." and
// where the user's data stays.
constexpr const char* PACKAGED_PREFIX = "ثُبّت زورفيك بمدير حزم النظام، فأزله به: sudo apt remove ";
constexpr const char* DATA_KEPT = "وتبقى محادثاتك وإعداداتك في: ";
constexpr const char* CONFIRM_TITLE = "إزالة زورفيك";
constexpr const char* CONFIRM_TEXT = "هل تريد إزالة تطبيق زورفيك؟\n\nستبقى محادثاتك وإعداداتك المحلية محفوظة.";
// Other instances get this long to end before they are killed.
constexpr auto INSTANCE_GRACE = 5s;

bool is_separator(char character, os::HostSystem system) {
  return character == '/' || (system == os::HostSystem::Windows && character == '\\');
}

// The path's components with the root counted as one ("C:\" or "/").
std::size_t component_count(std::string_view path, os::HostSystem system) {
  std::size_t count = 0;
  std::size_t at = 0;
  const bool drive = system == os::HostSystem::Windows && path.size() >= 2 && path[1] == ':';
  if (drive) {
    ++count;
    at = 2;
  } else if (!path.empty() && is_separator(path.front(), system)) {
    ++count;
  }
  bool in_name = false;
  for (; at < path.size(); ++at) {
    const bool separator = is_separator(path[at], system);
    if (!separator && !in_name) ++count;
    in_name = !separator;
  }
  return count;
}

bool within(std::string_view path, std::string_view root, os::HostSystem system) {
  if (system == os::HostSystem::Windows) return fs::windows_is_within(path, root);
  return fs::is_within(stdfs::path(path).lexically_normal(), stdfs::path(root).lexically_normal());
}

std::string quote_powershell(std::string_view value) {
  std::string quoted = "'";
  for (const char character : value) {
    if (character == '\'') quoted.push_back('\'');
    quoted.push_back(character);
  }
  quoted.push_back('\'');
  return quoted;
}

std::string utf16le(std::string_view text) {
  std::string bytes;
  const auto put = [&bytes](std::uint32_t unit) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
  };
  for (const char32_t code_point : text::decode(text)) {
    if (code_point < 0x10000) {
      put(code_point);
      continue;
    }
    const std::uint32_t rest = code_point - 0x10000;
    put(0xD800 + (rest >> 10));
    put(0xDC00 + (rest & 0x3FF));
  }
  return bytes;
}

// --- The removal done by the program itself (every system but Windows) ---

stdfs::path data_home() {
  if (auto value = os::get_env_nonempty("XDG_DATA_HOME")) return *value;
  return os::home_directory() / ".local" / "share";
}

stdfs::path launcher_path() { return data_home() / "applications" / "zorvik.desktop"; }
stdfs::path icon_path() { return data_home() / "icons" / "hicolor" / "scalable" / "apps" / "zorvik.svg"; }

// A desktop entry's string value with its escapes (\s \n \t \r \\) undone.
std::string unescape_desktop_value(std::string_view value) {
  std::string out;
  for (std::size_t at = 0; at < value.size(); ++at) {
    if (value[at] != '\\' || at + 1 == value.size()) {
      out.push_back(value[at]);
      continue;
    }
    const char next = value[++at];
    out.push_back(next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next);
  }
  return out;
}

// The launcher counts as ours when the program it tries lies in the folder.
bool launcher_points_into(const stdfs::path& launcher, const stdfs::path& folder) {
  const auto content = fs::try_read_file(launcher);
  if (!content) return false;
  std::size_t begin = 0;
  while (begin < content->size()) {
    std::size_t end = content->find('\n', begin);
    if (end == std::string::npos) end = content->size();
    const std::string_view line = std::string_view(*content).substr(begin, end - begin);
    begin = end + 1;
    if (!line.starts_with("TryExec=")) continue;
    const stdfs::path program = unescape_desktop_value(line.substr(8));
    return program.is_absolute() && fs::is_within(program.lexically_normal(), folder);
  }
  return false;
}

// The icon counts as ours when it is a link to a file in the folder.
bool icon_points_into(const stdfs::path& icon, const stdfs::path& folder) {
  std::error_code error;
  if (!stdfs::is_symlink(stdfs::symlink_status(icon, error))) return false;
  stdfs::path target = stdfs::read_symlink(icon, error);
  if (error) return false;
  if (target.is_relative()) target = icon.parent_path() / target;
  return fs::is_within(target.lexically_normal(), folder);
}

struct RemovalPlan {
  std::vector<long> instances;
  std::vector<stdfs::path> paths;  // launcher files first, the folder last
};

RemovalPlan plan_removal(const stdfs::path& folder) {
  RemovalPlan plan;
  plan.instances = os::processes_running_from(folder);
  if (launcher_points_into(launcher_path(), folder)) plan.paths.push_back(launcher_path());
  if (icon_points_into(icon_path(), folder)) plan.paths.push_back(icon_path());
  plan.paths.push_back(folder);
  return plan;
}

void write_log(const stdfs::path& log, const std::string& line) {
  try {
    fs::atomic_write(log, line + "\n");
  } catch (const std::exception&) {
    // The removal's outcome stands whether or not it could be logged.
  }
}

// Removes a tree without entering links: a link inside it goes as a link
// and its target stays.
void remove_tree(const stdfs::path& path) {
  std::error_code error;
  const auto status = stdfs::symlink_status(path, error);
  if (error) throw UninstallError(path.string() + ": " + error.message(), ErrorKind::Other);
  if (stdfs::is_directory(status)) {
    for (const auto& entry : stdfs::directory_iterator(path)) remove_tree(entry.path());
  }
  stdfs::remove(path);
}

void remove_here(const stdfs::path& folder, const RemovalPlan& plan) {
  const stdfs::path log = uninstall_log_path(folder);
  try {
    for (const long id : plan.instances) os::end_process(id, INSTANCE_GRACE);
    for (const auto& path : plan.paths) remove_tree(path);
  } catch (const std::exception& error) {
    write_log(log, "UNINSTALL_FAILED " + std::string(error.what()));
    throw UninstallError(error.what(), ErrorKind::Other);
  }
  write_log(log, "UNINSTALL_OK " + folder.string());
}

// --- Windows: the cleanup script in a detached PowerShell ---

void launch_cleanup_script(const stdfs::path& folder) {
  const std::string script = build_cleanup_script(folder, os::current_process_id(), uninstall_log_path(folder));
  const std::string system_root = os::get_env_nonempty("SystemRoot").value_or("C:\\Windows");
  const std::string powershell = system_root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  process::start_detached({powershell, "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                           "-EncodedCommand", powershell_encoded_command(script)});
}

}  // namespace

bool is_program_file_name(std::string_view name, os::HostSystem system) {
  if (system == os::HostSystem::Windows) return text::fold_case(name) == "zorvik.exe";
  return name == "zorvik";
}

bool is_unsafe_install_root(std::string_view folder, std::string_view user_home,
                            const std::optional<std::string>& app_home, os::HostSystem system) {
  if (component_count(folder, system) < 3) return true;
  if (!user_home.empty() && within(user_home, folder, system)) return true;
  if (!app_home || app_home->empty()) return false;
  // The folder goes whole: it must neither hold the application home nor be
  // it or lie inside it (the database sits in its "data" folder).
  return within(*app_home, folder, system) || within(folder, *app_home, system);
}

stdfs::path validate_install_root(const stdfs::path& executable) {
  std::error_code error;
  const stdfs::path real = stdfs::canonical(executable, error);
  if (error) throw UninstallError(IDENTITY_FAILED);
  const stdfs::path folder = real.parent_path();
  const stdfs::path marker = folder / MARKER_NAME;
  if (!is_program_file_name(real.filename().string()) || !stdfs::is_regular_file(marker, error)) {
    throw UninstallError(IDENTITY_FAILED);
  }
  const auto content = fs::try_read_file(marker);
  const auto parsed = content ? json::try_parse(*content) : std::nullopt;
  if (!parsed || !parsed->is_object()) throw UninstallError(MARKER_DAMAGED);
  if (json::string_or(*parsed, "app_id") != APP_ID || json::string_or(*parsed, "product") != PRODUCT_NAME) {
    throw UninstallError(PACKAGE_MISMATCH);
  }
  const std::string user_home = fs::resolve_lenient(os::home_directory()).string();
  const std::string home = app_home().string();
  // The home probe takes a folder with "config" or a build description as the
  // application home, whatever the environment says now.
  const bool probe_home =
      stdfs::is_directory(folder / "config", error) || stdfs::is_regular_file(folder / "CMakeLists.txt", error);
  if (is_unsafe_install_root(folder.string(), user_home, home) || probe_home) {
    throw UninstallError(UNSAFE_FOLDER + folder.string());
  }
  return folder;
}

std::string build_cleanup_script(const stdfs::path& folder, long process_id, const stdfs::path& log_path) {
  std::string script;
  script += "$ErrorActionPreference = 'Stop'\n";
  script += "$folder = [System.IO.Path]::GetFullPath(" + quote_powershell(folder.string()) + ").TrimEnd('\\')\n";
  script += "$programId = " + std::to_string(process_id) + "\n";
  script += "$logPath = " + quote_powershell(log_path.string()) + "\n";
  script += "$appId = " + quote_powershell(APP_ID) + "\n";
  script += R"PS(function Remove-Links([string]$directory) {
  foreach ($item in Get-ChildItem -LiteralPath $directory -Force) {
    if ($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) {
      if ($item.PSIsContainer) { [System.IO.Directory]::Delete($item.FullName, $false) }
      else { [System.IO.File]::Delete($item.FullName) }
    } elseif ($item.PSIsContainer) {
      Remove-Links $item.FullName
    }
  }
}
try {
  Wait-Process -Id $programId -Timeout 30 -ErrorAction SilentlyContinue
  $prefix = $folder + '\'
  Get-Process -Name 'Zorvik' -ErrorAction SilentlyContinue | Where-Object {
    $_.Id -ne $programId -and $_.Path -and
    [System.IO.Path]::GetFullPath($_.Path).StartsWith($prefix, [System.StringComparison]::OrdinalIgnoreCase)
  } | Stop-Process -Force -ErrorAction SilentlyContinue
  $programs = Join-Path $env:APPDATA 'Microsoft\Windows\Start Menu\Programs'
  Remove-Item -LiteralPath (Join-Path $programs 'Zorvik.lnk') -Force -ErrorAction SilentlyContinue
  $desktop = [Environment]::GetFolderPath('Desktop')
  Remove-Item -LiteralPath (Join-Path $desktop 'Zorvik.lnk') -Force -ErrorAction SilentlyContinue
  $uninstallKey = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\' + $appId
  Remove-Item -LiteralPath $uninstallKey -Recurse -Force -ErrorAction SilentlyContinue
  Remove-Links $folder
  Remove-Item -LiteralPath $folder -Recurse -Force
  Set-Content -LiteralPath $logPath -Value ('UNINSTALL_OK ' + $folder) -Encoding UTF8
} catch {
  Set-Content -LiteralPath $logPath -Value ('UNINSTALL_FAILED ' + $_.Exception.Message) -Encoding UTF8
  exit 1
}
)PS";
  return script;
}

std::string powershell_encoded_command(std::string_view script) { return text::base64(utf16le(script)); }

stdfs::path uninstall_log_path(const stdfs::path& folder) {
  const char* variable = os::host_system() == os::HostSystem::Windows ? "TEMP" : "TMPDIR";
  if (auto directory = os::get_env_nonempty(variable)) return stdfs::path(*directory) / UNINSTALL_LOG_NAME;
  return folder.parent_path() / UNINSTALL_LOG_NAME;
}

bool run_uninstaller(const UninstallOptions& options) {
  const stdfs::path executable = options.executable.empty() ? os::executable_path() : options.executable;
  if (const auto package = packaged_install(executable)) {
    throw UninstallError(PACKAGED_PREFIX + package->package + "\n" + DATA_KEPT + app_home().string());
  }
  const stdfs::path folder = validate_install_root(executable);
  const auto say = [&options](const std::string& line) {
    if (options.say) {
      options.say(line);
    } else {
      std::cout << line << "\n";
    }
  };
  if (options.dry_run) {
    const RemovalPlan plan = plan_removal(folder);
    for (const long id : plan.instances) say("would stop process " + std::to_string(id));
    for (const auto& path : plan.paths) say("would remove " + path.string());
    return true;
  }
  if (!options.silent) {
    const bool confirmed = options.confirm ? options.confirm() : os::ask_yes_no(CONFIRM_TITLE, CONFIRM_TEXT);
    if (!confirmed) return false;
  }
  if (os::host_system() == os::HostSystem::Windows) {
    launch_cleanup_script(folder);
    return true;
  }
  remove_here(folder, plan_removal(folder));
  return true;
}

bool uninstall_requested(const std::vector<std::string>& arguments, UninstallOptions options) {
  const auto has = [&arguments](std::string_view flag) {
    return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
  };
  if (!has("--uninstall")) return false;
  options.silent = options.silent || has("--silent");
  options.dry_run = options.dry_run || has("--dry-run");
  run_uninstaller(options);
  return true;
}

}  // namespace zorvik
