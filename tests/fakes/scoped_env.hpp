// Sets (or removes) an environment variable for one test and puts the old
// value back when it goes out of scope.
#pragma once

#include <optional>
#include <string>

#include "zorvik/platform/os.hpp"

namespace zorvik::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)), old_(os::get_env(name_)) {
    if (value) {
      os::set_env(name_, *value);
    } else {
      os::unset_env(name_);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      os::set_env(name_, *old_);
    } else {
      os::unset_env(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace zorvik::testing
