#include "readout/readout.h"

namespace kv {

int32_t HandleEvent(InRecord*, OutRecord*, EventRecord*) { return 0; }
int32_t ShowDepthAtClick(InRecord*, OutRecord*, EventRecord*) { return 0; }

}  // namespace kv
