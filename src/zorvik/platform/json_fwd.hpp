// Light header: the program's JSON type without the whole library.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace zorvik {
// Key order is kept: results, stored files and request bodies follow the
// documented member order.
using Json = nlohmann::ordered_json;
}  // namespace zorvik
