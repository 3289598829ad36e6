// The error of the coding workspace: a refusal or failure whose message is the
// sentence the user sees. It is of the invalid-argument kind, so the tool
// registry reports it as a failed result.
#pragma once

#include <string>

#include "zorvik/platform/error.hpp"

namespace zorvik {

class CodingError : public ValidationError {
 public:
  explicit CodingError(const std::string& message) : ValidationError(message) {}
  std::string_view type_name() const override { return "ValueError"; }
};

}  // namespace zorvik
