// A host scene built from arbitrary bytes: layer size and bits, render scale,
// slider values, depth channel shape and contents, a click; driven through
// set-up, parameter set-up, pre-render, render, the click and set-down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzscene {

// Runs one scene on a fresh host over the module at `module_path`. Returns
// the first broken invariant, or empty when every one held.
std::string Run(const std::string& module_path, const uint8_t* data, size_t size);

}  // namespace fuzzscene
