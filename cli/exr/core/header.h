// The headers of a file about to be written, handed from OpenEXR's C++
// library to its C core: the C++ library writes them to memory (the start of
// a file with no pixels yet), the core parses that, and the file's context
// takes every attribute from there. Each attribute is then written as the
// C++ library would write it, with no translation of our own.
#pragma once

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/openexr.h>

#include <string>
#include <vector>

namespace dcli::exr {

// Adds a part to `out` for each header (a context open for writing, its
// header not yet written), with every attribute the header has. Throws
// CoreError naming `subject`.
void AddParts(exr_context_t out, const std::vector<Imf::Header>& headers, const std::string& subject);

}  // namespace dcli::exr
