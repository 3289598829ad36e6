#include "zorvik/platform/winget.hpp"

namespace zorvik::os {

std::vector<std::string> winget_install_arguments(std::string_view package_id) {
  return {std::string(WINGET_PROGRAM),
          "install",
          "--id",
          std::string(package_id),
          "--exact",
          "--silent",
          "--accept-package-agreements",
          "--accept-source-agreements",
          "--disable-interactivity",
          "--no-upgrade"};
}

}  // namespace zorvik::os
