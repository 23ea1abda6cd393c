// Inline helpers of value.h that need the full type.
#pragma once

#include <cmath>
#include <limits>

namespace lirn {

template <typename Int>
Int saturating_cast(double number) {
    if (std::isnan(number)) return 0;
    constexpr Int lo = std::numeric_limits<Int>::min();
    constexpr Int hi = std::numeric_limits<Int>::max();
    if (number <= static_cast<double>(lo)) return lo;
    // static_cast<double>(hi) may round up past hi, so compare with >=.
    if (number >= static_cast<double>(hi)) return hi;
    return static_cast<Int>(number);
}

}  // namespace lirn
