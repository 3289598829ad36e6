// `zorvik web check URL`: what the public-address test says about an address,
// offline. Names are looked up only in the hosts file (IP literals need no
// lookup), never through DNS, and the judgement is the web tools' own first
// layer.
#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

#include "zorvik/cli/cli.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/net.hpp"
#include "zorvik/research/public_address.hpp"

namespace zorvik::cli {
namespace {

int exit_code_of(research::Verdict verdict) {
  switch (verdict) {
    case research::Verdict::Allowed: return 0;
    case research::Verdict::Refused: return 1;
    case research::Verdict::Unknown: return 2;
  }
  return 2;
}

std::string_view verdict_name(research::Verdict verdict) {
  switch (verdict) {
    case research::Verdict::Allowed: return "allowed";
    case research::Verdict::Refused: return "refused";
    case research::Verdict::Unknown: return "unknown";
  }
  return "unknown";
}

std::string joined_addresses(const research::UrlCheck& check) {
  std::string text;
  for (const auto& address : check.addresses) {
    if (!text.empty()) text += ", ";
    text += address.to_string();
  }
  return text;
}

void check_url(const std::string& url, bool as_json) {
  const net::HostsFileResolver resolver;
  const research::PublicAddressTest test(resolver);
  const research::UrlCheck check = test.check(url);
  if (as_json) {
    Json report = Json::object();
    report["verdict"] = std::string(verdict_name(check.verdict));
    report["url"] = check.url.empty() ? Json(nullptr) : Json(check.url);
    report["addresses"] = Json::array();
    for (const auto& address : check.addresses) report["addresses"].push_back(address.to_string());
    report["reason"] = check.allowed() ? Json(nullptr) : Json(check.reason);
    std::cout << json::dump_indented(report, 2) << "\n";
  } else if (check.allowed()) {
    std::cout << "allowed: " << joined_addresses(check) << "\n";
  } else {
    std::cout << verdict_name(check.verdict) << ": " << check.reason << "\n";
  }
  exit_code() = exit_code_of(check.verdict);
}

}  // namespace

void add_web_commands(CLI::App& app) {
  auto* web = app.add_subcommand("web", "Web research helpers");
  web->require_subcommand(1);
  auto* check = web->add_subcommand(
      "check", "Say whether the web tools may fetch an address (allowed 0, refused 1, unknown 2); never asks DNS");
  auto url = std::make_shared<std::string>();
  auto as_json = std::make_shared<bool>(false);
  check->add_option("URL", *url, "The address")->required();
  check->add_flag("--json", *as_json, "Print a JSON object");
  check->callback([url, as_json] { check_url(*url, *as_json); });
}

}  // namespace zorvik::cli
