/* The hash scopes file names under (FNV-1a: names are short, and it is cheap). The pass
 * after parsing stores it in the nodes that name variables, so running code never hashes. */
#pragma once

#include <stddef.h>
#include <stdint.h>

static inline uint64_t lirn_name_hash(const char* name, size_t length) {
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ (unsigned char)name[i]) * 1099511628211ull;
    return hash;
}
