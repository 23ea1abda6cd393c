// Fuzz target: the HTTP module's strict JSON reader, the forgiving reader, and the writer's
// round trip: whatever the strict reader accepts, the writer writes as text it reads back the
// same, numbers to the six significant digits the writer prints.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "modules/http.h"
#include "modules/json.h"
#include "value_shape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    lirn::json_parse(text);
    lirn::LirnValue value;
    try {
        value = lirn::json_read_strict(text);
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (int indent : {0, 2}) {
        std::string written = lirn::json_stringify(value, indent);
        lirn::LirnValue again;
        try {
            again = lirn::json_read_strict(written);
        } catch (const std::runtime_error&) {
            std::abort();  // the writer wrote text the strict reader refuses
        }
        if (!lirn::fuzz::same_shape(value, again, 5e-6)) std::abort();
    }
    return 0;
}
