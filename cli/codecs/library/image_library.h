// The image library plug-in (libdefocara-imagelib.so beside the command),
// opened the first time a file needs it, and a C++ face on its C table.
#pragma once

#include <string>
#include <vector>

#include "cli/base/error.h"
#include "cli/codecs/library/abi.h"
#include "cli/codecs/raster.h"

namespace dcli {

// Where the plug-in is looked for: beside this executable, or in the installed layout.
std::string ImageLibraryPath();

// The plug-in's table, loaded once; throws Error(subject, ...) in one line
// when the plug-in is missing or is not ours.
const dfo_imagelib_api& ImageLibrary(const std::string& subject);

// Whether the plug-in is loaded already (nothing is loaded by asking).
bool ImageLibraryLoaded();

// One channel of a part as the plug-in lists it.
struct LibraryChannel {
    std::string name;
    SampleType type = SampleType::Float;
};

struct LibraryPart {
    int width = 0, height = 0, alpha = -1;
    ColourTag colour;  // as the library reads it
    std::string name;
    std::vector<LibraryChannel> channels;
};

// A file opened through the plug-in: its parts, and reads of their channels.
class LibraryInput {
public:
    // Throws Error(path, "not an image file ...") when the library cannot open it.
    explicit LibraryInput(const std::string& path);
    ~LibraryInput();
    LibraryInput(const LibraryInput&) = delete;
    LibraryInput& operator=(const LibraryInput&) = delete;

    const std::vector<LibraryPart>& parts() const { return parts_; }
    // Channels [begin, end) of a part as `type` (U8 or Float converted by
    // the library, or the part's own); false with `error` set on failure.
    bool Read(int part, int begin, int end, SampleType type, void* pixels, std::string* error);

private:
    const dfo_imagelib_api* api_;
    dfo_input* in_ = nullptr;
    std::vector<LibraryPart> parts_;
};

}  // namespace dcli
