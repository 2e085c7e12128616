// Four floats as one register (GCC's and clang's vector extension): a host
// pixel (alpha, red, green, blue) or four channels of a fill.
#pragma once

#include <cstring>

namespace dcli::layered {

typedef float Float4 __attribute__((vector_size(16)));

inline Float4 Load4(const void* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void Store4(void* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

}  // namespace dcli::layered
