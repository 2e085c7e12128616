// What a colour configuration makes the library read: the configuration's
// own file and every file its transforms name (LUTs, grades). The library
// reads any of them whole, a device or a pipe too (a FIFO blocks it for
// ever, /dev/zero takes all memory): each is checked first.
#pragma once

#include <cstdint>
#include <string>

namespace dfo {

// "" when `config`, and every file its colour spaces, looks, view
// transforms and named transforms name that is there, is a regular file of
// at most `max_bytes`; otherwise one line naming the file and what it is.
// (A file that is not there is the library's to say, when a conversion
// needs it.)
std::string ConfigurationFilesProblem(const std::string& config, uint64_t max_bytes);

}  // namespace dfo
