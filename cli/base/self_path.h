// Where this executable lives, and the files it ships with: beside it in
// the build tree (build/default/bin/), or in ../lib/defocara/ once installed
// (bin/defocara with lib/defocara/libdefocara.so and the image library's
// plug-in).
#pragma once

#include <string>

namespace dcli {

// The executable's path as the system tells it (read once), or "" when the
// system does not tell.
const std::string& SelfPath();

// The first of `name` beside the executable and `name` in its
// ../lib/defocara/ that exists; when neither does, the first, so that a
// message names where it was looked for.
std::string FindBesideSelf(const std::string& name);

}  // namespace dcli
