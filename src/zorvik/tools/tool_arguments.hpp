// Numeric arguments of tool calls. A model sends numbers as JSON numbers, as
// text ("20") or as booleans; each is converted to an integer the way the
// tools document it, and a value that cannot be converted fails with the
// conversion's error text. Pure functions, thread-safe.
#pragma once

#include <string_view>

#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

// The argument as an integer: `fallback` when absent or null; a number
// truncated toward zero; text of an optional sign and decimal digits
// (surrounding blanks allowed); true 1, false 0. Throws ValidationError for
// any other value, naming it.
long long integer_argument(const Json& arguments, std::string_view name, long long fallback);

// integer_argument clamped to [minimum, maximum].
long long clamped_integer_argument(const Json& arguments, std::string_view name, long long fallback,
                                   long long minimum, long long maximum);

}  // namespace zorvik
