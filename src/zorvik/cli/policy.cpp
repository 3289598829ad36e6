// `zorvik policy`: what the policy says about a command line or a path under
// the loaded settings, so that a user can see why something was refused
// before asking the agent.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "zorvik/core/config.hpp"
#include "zorvik/cli/cli.hpp"
#include "zorvik/tools/policy.hpp"

namespace zorvik::cli {

namespace {

// The words of the command line as one text; a single quoted argument stays
// exactly as given.
std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

enum class Access { Read, Write };

// Prints the resolved path, or the refusal on the error stream with exit
// code 1.
void check_path(const std::string& path, Access access) {
  try {
    const Settings settings = load_settings();
    const PolicyEngine policy(settings.policy);
    const auto resolved = access == Access::Read ? policy.assert_readable(path) : policy.assert_writable(path);
    std::cout << resolved.string() << "\n";
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    exit_code() = 1;
  }
}

}  // namespace

void add_policy_commands(CLI::App& app) {
  auto* policy = app.add_subcommand("policy", "Ask the policy about a command line or a path");
  policy->require_subcommand(1);

  auto* rate = policy->add_subcommand(
      "rate", "Print the rating of a command line: safe, confirm or deny (put -- before a line that starts with -)");
  auto words = std::make_shared<std::vector<std::string>>();
  rate->add_option("COMMAND", *words, "The command line")->required();
  rate->callback([words] { std::cout << PolicyEngine::command_risk(joined(*words)) << "\n"; });

  auto* read = policy->add_subcommand("read", "Print the resolved path if it may be read, else the refusal");
  auto read_path = std::make_shared<std::string>();
  read->add_option("PATH", *read_path, "The path")->required();
  read->callback([read_path] { check_path(*read_path, Access::Read); });

  auto* write = policy->add_subcommand("write", "Print the resolved path if it may be written, else the refusal");
  auto write_path = std::make_shared<std::string>();
  write->add_option("PATH", *write_path, "The path")->required();
  write->callback([write_path] { check_path(*write_path, Access::Write); });
}

}  // namespace zorvik::cli
