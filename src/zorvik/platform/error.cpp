/*
 * Turns an exception into "TypeName: message", using an Error's own type_name and otherwise the
 * prefix "Exception".
 */
#include "zorvik/platform/error.hpp"

namespace zorvik {

std::string describe_error(const std::exception& error) {
  if (const auto* own = dynamic_cast<const Error*>(&error)) {
    return std::string(own->type_name()) + ": " + own->what();
  }
  return std::string("Exception: ") + error.what();
}

}  // namespace zorvik
