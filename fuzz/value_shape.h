// Shared by the JSON fuzz targets: whether two values have the same shape as JSON text.
#pragma once

#include <cmath>

#include "core/value.h"

namespace lirn::fuzz {

// Same kinds all the way down, strings byte for byte, numbers within `tolerance` of each
// other relative to the first: 0 for a writer that keeps every bit, 5e-6 for one that
// prints six significant digits.
inline bool same_shape(const LirnValue& a, const LirnValue& b, double tolerance) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case LirnValue::Kind::Null: return true;
    case LirnValue::Kind::Bool: return a.b() == b.b();
    case LirnValue::Kind::Number:
        return a.number() == b.number() || std::fabs(a.number() - b.number()) <= tolerance * std::fabs(a.number());
    case LirnValue::Kind::String: return a.s() == b.s();
    case LirnValue::Kind::Bytes: return a.bytes() == b.bytes();
    case LirnValue::Kind::List:
        if (a.items().size() != b.items().size()) return false;
        for (size_t i = 0; i < a.items().size(); ++i) {
            if (!same_shape(a.items()[i], b.items()[i], tolerance)) return false;
        }
        return true;
    case LirnValue::Kind::Dict:
        if (a.entries().size() != b.entries().size()) return false;
        for (const auto& [key, value] : a.entries()) {
            const LirnValue* other = b.find(key);
            if (!other || !same_shape(value, *other, tolerance)) return false;
        }
        return true;
    }
    return false;
}

}  // namespace lirn::fuzz
