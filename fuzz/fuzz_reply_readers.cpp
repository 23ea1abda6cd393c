// Fuzz target: the readers of model replies, which find and read the JSON inside free text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "orchestration/interpreter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string json = lirn::Interpreter::extract_json(text);
    lirn::Interpreter::parse_json_value(json);
    lirn::Interpreter::parse_json_value(text);
    return 0;
}
