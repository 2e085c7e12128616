// A file's headers checked before the OpenEXR library's C++ interface opens
// it: that interface allocates what a header declares (an attribute of 2 GB
// in a file of 354 bytes, line-offset tables for a data window of billions
// of rows) before it finds the file too short. OpenEXR's C core reads the
// headers against the file's size without allocating for them, so it reads
// them first, and every declared size is checked against the file and the
// memory limit.
#pragma once

#include <string>

namespace dcli {

// Throws Error(path, ...) for headers the core refuses, for a part whose
// chunk table could not fit in the file, and for a part whose pixels would
// pass the memory limit.
void CheckDeclaredSizes(const std::string& path);

}  // namespace dcli
