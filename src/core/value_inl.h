// Inline helpers of value.h that need the full type.
#pragma once

#include <cmath>
#include <limits>

namespace lirn {

// The scalar paths are here so that evaluating arithmetic calls nothing.
inline LirnValue& LirnValue::operator=(LirnValue&& other) noexcept {
    if (this == &other) return *this;
    // Take the other value first: it may live inside the payload released below.
    Kind old_kind = kind_;
    Payload* old = has_payload() ? word_.heap : nullptr;
    kind_ = other.kind_;
    word_ = other.word_;
    if (has_payload()) other.word_.heap = nullptr;
    if (old) release(old_kind, old);
    return *this;
}

inline void LirnValue::set_kind(Kind kind) {
    if (kind == kind_) return;
    *this = LirnValue();
    kind_ = kind;
}

inline void LirnValue::set_number(double value) {
    set_kind(Kind::Number);
    word_.number = value;
}

inline void LirnValue::set_bool(bool value) {
    set_kind(Kind::Bool);
    word_.raw = 0;
    word_.b = value;
}

inline LirnValue LirnValue::make_bool(bool value) {
    LirnValue v;
    v.set_bool(value);
    return v;
}

inline LirnValue LirnValue::make_number(double value) {
    LirnValue v;
    v.set_number(value);
    return v;
}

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
