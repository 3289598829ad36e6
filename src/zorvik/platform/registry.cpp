// The platform-independent rules of registry.hpp.
#include "zorvik/platform/registry.hpp"

namespace zorvik::os {

// Both readers ignore their arguments and return an empty list or nothing. This is also what
// system_registry returns on systems without a registry.
RegistryReader empty_registry() {
  return RegistryReader{
      [](RegistryHive, const std::string&, const std::string&) { return std::vector<std::string>(); },
      [](RegistryHive, const std::string&, const std::string&) { return std::optional<std::string>(); }};
}

std::string expand_environment_references(std::string_view text, const EnvReader& env) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('%', at);
    const std::size_t close = open == std::string_view::npos ? open : text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    const std::string name(text.substr(open + 1, close - open - 1));
    // An empty name ("%%") or an unset variable keeps the reference as written, percent signs
    // included, and scanning resumes after its closing "%". With X unset, "%X%Y%" stays "%X%Y%":
    // the second "%" is used up as a closer, and the last one has no partner.
    const auto value = name.empty() ? std::nullopt : env(name);
    out += value ? *value : std::string(text.substr(open, close - open + 1));
    at = close + 1;
  }
  // Text after the last complete pair, including a lone "%", is copied unchanged.
  out.append(text.substr(at));
  return out;
}

std::string windows_search_path(std::string_view current, const std::optional<std::string>& machine_path,
                                const std::optional<std::string>& user_path, const EnvReader& env) {
  std::vector<std::string> parts{std::string(current)};
  if (machine_path) parts.push_back(expand_environment_references(*machine_path, env));
  if (user_path) parts.push_back(expand_environment_references(*user_path, env));
  for (const char* extra : {"%LOCALAPPDATA%\\Programs\\Ollama", "%ProgramFiles%\\Git\\cmd", "%ProgramFiles%\\nodejs"}) {
    parts.push_back(expand_environment_references(extra, env));
  }
  std::string path;
  for (const auto& part : parts) {
    // A separator is added only after text that is not empty, so an empty current path produces no
    // leading ";".
    if (!path.empty()) path.push_back(';');
    path += part;
  }
  return path;
}

void refresh_search_path(const RegistryReader& registry) {
  const auto machine = registry.value(RegistryHive::LocalMachine,
                                      "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", "Path");
  const auto user = registry.value(RegistryHive::CurrentUser, "Environment", "Path");
  // The current PATH, or empty text when it is unset, stays first, and registry values are
  // expanded against the process environment.
  set_env("PATH", windows_search_path(get_env("PATH").value_or(""), machine, user, process_env()));
}

}  // namespace zorvik::os
