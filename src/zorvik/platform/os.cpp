#include "zorvik/platform/os.hpp"

#include <algorithm>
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
  NotedSecrets& secrets = noted_secrets();
  const std::lock_guard guard(secrets.lock);
  return secrets.names.contains(name);
}

}  // namespace zorvik::os
