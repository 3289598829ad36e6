// The Windows package manager's command line. Pure rules, tested everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvik::os {

inline constexpr std::string_view WINGET_PROGRAM = "winget";

// The full argument list (program first) that installs one package by its
// exact id, silently, accepting the agreements, without prompts and without
// upgrading what is there.
std::vector<std::string> winget_install_arguments(std::string_view package_id);

}  // namespace zorvik::os
