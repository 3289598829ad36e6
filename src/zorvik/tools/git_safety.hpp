// Keeping a git that nobody approved from starting programs that a
// repository names in its own configuration.
//
// A downloaded or unpacked repository carries its `.git/config`, and git
// starts the programs named there on ordinary reads: a filter driver's
// clean, smudge or process command on `git status` whenever a tracked file's
// stat data changed, textconv and external diff programs on `git diff` and
// `git log -p`, merge drivers on `git merge-tree`, the signature program
// under `log.showSignature`, the file-system monitor on any look at the work
// tree, and all of these again inside each submodule that status and diff
// visit. `unattended_settings` asks git which of these keys the repository's
// own configuration (scopes "local" and "worktree", included files among
// them) sets and overrides each with an empty value, which git takes as "no
// program" for filters and as a program it cannot start (an error, never a
// run) for the others. Drivers set by the user's own global or system
// configuration (a large-file filter, say) stay in force.
//
// The result travels as GIT_CONFIG_COUNT/KEY/VALUE variables, so it also
// reaches a git that a shell command line starts and the gits that git
// starts itself.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace zorvik::git_safety {

struct GitSetting {
  std::string key;
  std::string value;
};

// Starts no program the repository names, for any git call that nobody
// approved: the monitor off, submodules not visited, signatures not checked,
// and every program key that the repository's own configuration at
// `folder` sets emptied. `environment` is the one the git calls will get
// (the query runs with it). A git that cannot be started or asked leaves
// only the fixed settings.
std::vector<GitSetting> unattended_settings(const std::filesystem::path& folder,
                                            const std::map<std::string, std::optional<std::string>>& environment,
                                            std::stop_token stop = {});

// Only the monitor off: for a git the user approved, which keeps the
// repository's filters (checkouts and adds need them).
std::vector<GitSetting> approved_settings();

// The settings as GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n,
// numbered after the `first` entries the environment already carries (later
// entries win).
std::map<std::string, std::optional<std::string>> config_environment(const std::vector<GitSetting>& settings,
                                                                     long long first = 0);

// How many GIT_CONFIG_COUNT entries our own environment carries (0 when the
// variable is missing or not a small count).
long long inherited_config_count();

}  // namespace zorvik::git_safety
