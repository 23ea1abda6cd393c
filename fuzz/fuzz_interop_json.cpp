// Fuzz target: the interop boundary's strict JSON reader, and the encoder's round trip:
// a value the reader produced and the encoder accepts reads back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "interop/interop_json.h"
#include "value_shape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    lirn::LirnValue value;
    try {
        value = lirn::interop::read_json(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    std::string written;
    try {
        written = lirn::interop::encode(value, 0, lirn::interop::Limits{});
    } catch (const std::runtime_error&) {
        return 0;  // too deep or too large to cross: refusing is the encoder's right
    }
    lirn::LirnValue again;
    try {
        again = lirn::interop::read_json(written);
    } catch (const std::runtime_error&) {
        std::abort();  // the encoder wrote text the reader refuses
    }
    if (!lirn::fuzz::same_shape(value, again, 0)) std::abort();
    return 0;
}
