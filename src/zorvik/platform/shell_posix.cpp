#include "zorvik/platform/shell.hpp"

namespace zorvik::shell {

std::vector<std::string> arguments(Shell shell, std::string_view command) {
  // "--" ends the shell's options, so a line that begins with "-" is still
  // the command; nothing is put before the line the policy rated.
  if (shell == Shell::Cmd) return {"/bin/sh", "-c", "--", std::string(command)};
  return {"pwsh", "-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
          std::string(POWERSHELL_PREAMBLE) + std::string(command)};
}

}  // namespace zorvik::shell
