// Random identifiers. Thread-safe.
#pragma once

#include <string>

namespace zorvik::ids {

// A random version-4 UUID in its 36-character lower-case text form.
std::string uuid4();

}  // namespace zorvik::ids
