/*
 * Converts one argument of a tool call to a long long. Booleans become 1 or 0, JSON integers pass
 * through, floats are truncated toward zero, and text is parsed as optionally signed decimal
 * digits. Values outside the long long range saturate at its nearest end instead of failing, so
 * clamped_integer_argument can then pull them into its bounds. NaN, infinity, malformed text and
 * every other JSON type throw ValidationError.
 */
#include "zorvik/tools/tool_arguments.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

// The long long maximum as a long double: the saturation bound that floats and unsigned JSON
// integers are tested against.
constexpr long double LARGEST = static_cast<long double>(std::numeric_limits<long long>::max());

[[noreturn]] void throw_invalid_literal(std::string_view value) {
  throw ValidationError("invalid literal for int() with base 10: '" + std::string(value) + "'");
}

// A leading '+' is removed by hand because from_chars accepts only '-'. For "  +42 " the digits
// are "42" and the result is 42.
long long from_text(const std::string& value) {
  const std::string trimmed = text::trim(value);
  std::string_view digits = trimmed;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  long long result = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  // This rejects empty text, a sign with no digits, trailing characters ("12abc" stops at 'a') and
  // a '-' right after a '+'. For "+-5" the digits start with '-' but the trimmed text does not.
  if (digits.empty() || digits.starts_with('-') != trimmed.starts_with('-') || error == std::errc::invalid_argument ||
      end != digits.data() + digits.size()) {
    throw_invalid_literal(value);
  }
  // Beyond the range of a long long: the nearest end, which every clamp
  // then brings into range.
  if (error == std::errc::result_out_of_range) {
    return trimmed.starts_with('-') ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
  }
  return result;
}

long long from_number(double value) {
  if (std::isnan(value)) throw ValidationError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw ValidationError("cannot convert float infinity to integer");
  // Truncation happens in long double: 2.9 gives 2 and -2.9 gives -2. 1e30 meets the >= test and
  // gives the maximum.
  const long double truncated = std::trunc(static_cast<long double>(value));
  if (truncated >= LARGEST) return std::numeric_limits<long long>::max();
  if (truncated <= -LARGEST) return std::numeric_limits<long long>::min();
  return static_cast<long long>(truncated);
}

}  // namespace

// The types are checked in this order. A non-object arguments value, an absent key and null all
// give the fallback.
long long integer_argument(const Json& arguments, std::string_view name, long long fallback) {
  if (!arguments.is_object()) return fallback;
  const auto found = arguments.find(name);
  if (found == arguments.end() || found->is_null()) return fallback;
  const Json& value = *found;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    // An unsigned JSON integer such as 18446744073709551615 cannot be held by get<long long>, so
    // it saturates at the maximum.
    if (value.is_number_unsigned() && value.get<unsigned long long>() > LARGEST) {
      return std::numeric_limits<long long>::max();
    }
    return value.get<long long>();
  }
  if (value.is_number_float()) return from_number(value.get<double>());
  if (value.is_string()) return from_text(value.get<std::string>());
  throw ValidationError("int() argument must be a string or a number, not '" + std::string(value.type_name()) +
                        "' (" + std::string(name) + ")");
}

// std::clamp needs minimum <= maximum. Saturated values from the conversions land on one of the
// two bounds.
long long clamped_integer_argument(const Json& arguments, std::string_view name, long long fallback,
                                   long long minimum, long long maximum) {
  return std::clamp(integer_argument(arguments, name, fallback), minimum, maximum);
}

}  // namespace zorvik
