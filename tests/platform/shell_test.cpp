#include "zorvik/platform/shell.hpp"

#include <gtest/gtest.h>

#include "zorvik/platform/process.hpp"

namespace zorvik {
namespace {

using shell::Shell;

TEST(ShellTest, DecodeProcessOutputFollowsTheWindowsRule) {
  struct Row {
    const char* label;
    std::string bytes;
    std::string expected;
  };
  const Row rows[] = {
      {"nothing", "", ""},
      {"plain ASCII", "dir\r\n", "dir\r\n"},
      {"UTF-8 Arabic", "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7", "مرحبا"},
      {"UTF-8 with a leading mark", "\xEF\xBB\xBFok", "ok"},
      {"only the first mark is dropped", "\xEF\xBB\xBF\xEF\xBB\xBFok", "\xEF\xBB\xBFok"},
      {"UTF-16 little endian", std::string("\xFF\xFEh\0i\0", 6), "hi"},
      {"UTF-16 big endian", std::string("\xFE\xFF\0h\0i", 6), "hi"},
      {"UTF-16 Arabic letter", std::string("\xFF\xFE\x45\x06", 4), "م"},
      {"UTF-16 surrogate pair", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "😀"},
      {"UTF-16 lone surrogate", std::string("\xFF\xFE\x3D\xD8h\0", 6), "\xEF\xBF\xBDh"},
      {"UTF-16 odd trailing byte", std::string("\xFF\xFEh\0i", 5), "h\xEF\xBF\xBD"},
      // Code page 1256: what an Arabic console program writes.
      {"code page 1256 Arabic", "\xE3\xD1\xCD\xC8\xC7", "مرحبا"},
      {"code page 1256 punctuation", "\xA1 \xBF \x80", "، ؟ €"},
      {"a surrogate encoded in UTF-8 is not UTF-8", "\xED\xA0\x80", "ي\xC2\xA0€"},
      {"a cut UTF-8 sequence", "a\xD9", "aظ"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(shell::decode_process_output(row.bytes), row.expected);
  }
}

TEST(ShellTest, DecodeOutputHereIsUtf8WithReplacement) {
  EXPECT_EQ(shell::decode_output("\xEF\xBB\xBFok"), "ok");
  EXPECT_EQ(shell::decode_output("a\xE3" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(shell::decode_output(""), "");
}

TEST(ShellTest, WindowsArgumentVectorsCarryTheCommandAsOneArgument) {
  const std::string command = "dir \"C:\\My Files\" & echo x";
  EXPECT_EQ(shell::windows_arguments(Shell::Cmd, command),
            (std::vector<std::string>{"cmd.exe", "/d", "/s", "/c", "chcp 65001>nul & " + command}));
  EXPECT_EQ(shell::windows_arguments(Shell::PowerShell, "Get-Date"),
            (std::vector<std::string>{"powershell.exe", "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                      "$OutputEncoding=[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($"
                                      "false); Get-Date"}));
}

TEST(ShellTest, CmdRunsExactlyTheLineThroughTheSystemShell) {
  EXPECT_EQ(shell::arguments(Shell::Cmd, "dir"), (std::vector<std::string>{"/bin/sh", "-c", "--", "dir"}));
  // A line that begins with a dash is still the command, not a shell option.
  const auto result = process::run(shell::arguments(Shell::Cmd, "-x 2>/dev/null; echo \"$0|$#\""));
  EXPECT_EQ(result.standard_output, "/bin/sh|0\n");
  const auto powershell = shell::arguments(Shell::PowerShell, "Get-Date");
  EXPECT_EQ(powershell.front(), "pwsh");
  EXPECT_EQ(powershell.back(), std::string(shell::POWERSHELL_PREAMBLE) + "Get-Date");
}

TEST(ShellTest, ShellNames) {
  EXPECT_EQ(shell::parse_shell("cmd"), Shell::Cmd);
  EXPECT_EQ(shell::parse_shell("powershell"), Shell::PowerShell);
  EXPECT_FALSE(shell::parse_shell("bash").has_value());
  EXPECT_FALSE(shell::parse_shell("").has_value());
  EXPECT_EQ(shell::shell_name(Shell::PowerShell), "powershell");
}

}  // namespace
}  // namespace zorvik
