// Rounding of real numbers to a number of decimals, the one way the program
// rounds the figures it stores and shows. Pure functions, thread-safe.
#pragma once

namespace zorvik::numbers {

// The value rounded to `decimals` places, ties to even on the exact value of
// the double: 2.675 is stored as 2.67499999... and gives 2.67, 0.125 gives
// 0.12. With 0 decimals, the nearest whole number (2.5 gives 2). Infinities
// and NaN come back unchanged.
double round_decimal(double value, int decimals);

}  // namespace zorvik::numbers
