// The registration bytes in the module file itself. On Linux they ride in an
// ELF section of their own, ".pipl", which the host reads from the file before
// it loads the module; on Windows the same bytes are the "PIPL" resource
// (resources/defocara.rc), so nothing is placed here.
#include "resources/registration.h"

#if !defined(_WIN32)
namespace {
// Built here from the table, so the bytes appear in the file once.
[[gnu::section(".pipl"), gnu::used]] constinit const kv::registration::Bytes kRegistration =
    kv::registration::Build();
}  // namespace
#endif
