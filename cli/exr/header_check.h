// A file's headers checked before the OpenEXR library's C++ interface opens
// it: that interface allocates what a header declares (an attribute of 2 GB
// in a file of 354 bytes, line-offset tables for a data window of billions
// of rows) before it finds the file too short. OpenEXR's C core reads the
// headers against the file's size without allocating for them, so it reads
// them first, and every declared size is checked against the file and the
// memory limit.
#pragma once

#include <cstdint>
#include <string>

namespace dcli {

// The reader and the writer hold this many copies of a header at once (the
// C++ library's, the core's, ours; the output's): measured, 12 for a file
// of one 100 MB attribute.
inline constexpr uint64_t kHeaderCopies = 13;

// Throws Error(path, ...) for headers the core refuses, for a part whose
// chunk table could not fit in the file, for an uncompressed (or deflated)
// part whose pixels the file's bytes cannot hold, and for a frame whose
// pixels or header attributes, with their copies, would pass the memory
// limit. Returns what the attributes take with their copies.
uint64_t CheckDeclaredSizes(const std::string& path);

}  // namespace dcli
