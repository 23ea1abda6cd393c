// Fuzz target: semantic memory's "SVEC" file with its HNSW index, loaded from arbitrary bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "memory/semantic_memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The index library reads only files: accepted index bytes pass through a scratch file here.
    static const std::string scratch =
        (std::filesystem::temp_directory_path() / ("lirn-fuzz-svec-" + std::to_string(::getpid()))).string();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size), std::ios::binary);
    lirn::SemanticMemory memory;
    memory.load_from(in, scratch);
    return 0;
}
