#include "zorvik/platform/os.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

namespace zorvik::os {
namespace {

struct NotedSecrets {
  std::mutex lock;
  std::set<std::string, std::less<>> names;
};

NotedSecrets& noted_secrets() {
  static NotedSecrets secrets;
  return secrets;
}

bool names_a_secret(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(SECRET_NAME_MARKERS), std::end(SECRET_NAME_MARKERS),
                     [&](std::string_view marker) { return folded.find(marker) != std::string::npos; });
}

}  // namespace

void note_secret_variable(const std::string& name) {
  NotedSecrets& secrets = noted_secrets();
  const std::lock_guard guard(secrets.lock);
  secrets.names.insert(name);
}

bool is_secret_variable(std::string_view name) {
  if (std::find(std::begin(API_KEY_VARIABLES), std::end(API_KEY_VARIABLES), name) != std::end(API_KEY_VARIABLES)) {
    return true;
  }
  if (names_a_secret(name)) return true;
  NotedSecrets& secrets = noted_secrets();
  const std::lock_guard guard(secrets.lock);
  return secrets.names.contains(name);
}

}  // namespace zorvik::os
