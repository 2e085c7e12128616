// Where the Python module finds the effect: beside itself (the build tree,
// or a module put there), else where the packages install it, the
// command's lib/defocara/ three folders up from
// lib/python3/dist-packages/defocara/.
#pragma once

#include <string>

namespace dpy {

// The first of those that exists; when neither does, the first, so that a
// message names where it was looked for.
std::string DefaultModulePath();

}  // namespace dpy
