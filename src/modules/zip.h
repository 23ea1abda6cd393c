// Reader for single members of ZIP archives (the containers of DOCX and XLSX files).
#pragma once

#include <cstddef>
#include <string>

namespace lirn {

// Largest member this reader inflates; bigger declared sizes are cut to this.
constexpr size_t kZipMaxMemberBytes = size_t{256} << 20;
// Deflate cannot expand its input by more than about 1032 times, so a member that
// claims more than that per compressed byte is cut to what its data can hold.
constexpr size_t kZipMaxDeflateRatio = 1032;

// Uncompressed content of the member called `name` (compared byte for byte), or
// the empty string when the archive or the member cannot be found. Only stored
// and deflated members are decoded; a damaged member gives what decoded before
// the damage. Every read stays within the `size` bytes at `data`.
std::string zip_read_file(const char* data, size_t size, const char* name);

}  // namespace lirn
