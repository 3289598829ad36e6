#include "zorvik/platform/numbers.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zorvik::numbers {

double round_decimal(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  // printf rounds the exact binary value correctly, ties to even, which is
  // the rule wanted; reading the text back gives the nearest double.
  const int size = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  const double rounded = std::strtod(text.c_str(), nullptr);
  return rounded == 0.0 ? 0.0 : rounded;  // no "-0.0" in stored figures
}

}  // namespace zorvik::numbers
