// No registry on this system.
#include "zorvik/platform/registry.hpp"

namespace zorvik::os {

RegistryReader system_registry() { return empty_registry(); }

}  // namespace zorvik::os
