// The command shells through which the command tools run a user's line:
// "cmd" and "powershell". On Windows they are cmd.exe and Windows
// PowerShell; here "cmd" is /bin/sh and "powershell" is pwsh when it is
// installed (started like any program, so its absence fails with the
// system's text). The Windows argument vectors and the Windows output
// decoding are pure functions compiled on every platform.
//
// Everything here is a pure function and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::shell {

enum class Shell { Cmd, PowerShell };

// Put before a PowerShell command: UTF-8 without a byte order mark for the
// command's input and output.
inline constexpr std::string_view POWERSHELL_PREAMBLE =
    "$OutputEncoding=[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false); ";

// "cmd" or "powershell".
std::string_view shell_name(Shell shell);

// The shell for a case-folded name "cmd" or "powershell", or nothing.
std::optional<Shell> parse_shell(std::string_view folded_name);

// The argument vector that runs `command` on Windows, program first; the
// command is one argument, after the shell's UTF-8 preamble:
// cmd.exe /d /s /c "chcp 65001>nul & COMMAND", and powershell.exe -NoLogo
// -NoProfile -NonInteractive -Command "$OutputEncoding=...; COMMAND".
std::vector<std::string> windows_arguments(Shell shell, std::string_view command);

// The argument vector that runs `command` on this machine. Here: /bin/sh -c
// -- COMMAND (exactly the line, nothing before it), and pwsh -NoLogo
// -NoProfile -NonInteractive -Command with the Windows UTF-8 preamble.
std::vector<std::string> arguments(Shell shell, std::string_view command);

// Windows console output as text: no bytes give ""; a UTF-16 byte order mark
// (FF FE or FE FF) selects UTF-16 in that order with every undecodable unit
// replaced by U+FFFD; otherwise strict UTF-8 with a leading byte order mark
// dropped; when that fails, code page 1256, which maps every byte.
std::string decode_process_output(std::string_view bytes);

// A shell's output on this machine as text. Here: UTF-8, every invalid byte
// replaced by U+FFFD and a leading byte order mark dropped.
std::string decode_output(std::string_view bytes);

}  // namespace zorvik::shell
