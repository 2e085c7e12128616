// A file opened for reading through OpenEXR's C core, its bytes read as the
// core reads them but for one: this core asks every part of a file flagged
// as holding deep data for the "version" attribute that only deep parts
// carry (the C++ library writes it on them alone), so that a file of flat
// and deep parts, as renderers write them, would not open. The core is
// shown such a multi-part file's flags without that one: it tells a deep
// part by its "type" attribute all the same.
#pragma once

#include <OpenEXR/openexr.h>

#include <string>

namespace dcli::exr {

// exr_start_read of `path` with `init` (its read, size and destroy
// functions replaced, its user data kept for CoreUserData).
exr_result_t StartRead(exr_context_t* ctxt, const std::string& path, exr_context_initializer_t init);

// The user data `init` held when the context was started by StartRead.
void* CoreUserData(exr_const_context_t ctxt);

}  // namespace dcli::exr
