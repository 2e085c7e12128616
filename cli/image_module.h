// The image library's module (libdefocara-oiio.so beside the command),
// opened the first time a file needs it, and a C++ face on its C table.
#pragma once

#include <string>
#include <vector>

#include "cli/error.h"
#include "cli/image_module_abi.h"
#include "cli/raster.h"

namespace dcli {

// A file in this executable's folder.
std::string BesideExecutable(const std::string& name);

// Where the module is looked for: beside this executable.
std::string ImageModulePath();

// The module's table, loaded once; throws Error(subject, ...) in one line
// when the module is missing or is not ours.
const dfo_image_module_api& ImageModule(const std::string& subject);

// Whether the module is loaded already (nothing is loaded by asking).
bool ImageModuleLoaded();

// One channel of a part as the module lists it.
struct ModuleChannel {
    std::string name;
    SampleType type = SampleType::Float;
};

struct ModulePart {
    int width = 0, height = 0, alpha = -1;
    Encoding encoding = Encoding::Unknown;
    std::string name;
    std::vector<ModuleChannel> channels;
};

// A file opened through the module: its parts, and reads of their channels.
class ModuleInput {
public:
    // Throws Error(path, "not an image file ...") when the library cannot open it.
    explicit ModuleInput(const std::string& path);
    ~ModuleInput();
    ModuleInput(const ModuleInput&) = delete;
    ModuleInput& operator=(const ModuleInput&) = delete;

    const std::vector<ModulePart>& parts() const { return parts_; }
    // Channels [begin, end) of a part as `type` (U8 or Float converted by
    // the library, or the part's own); false with `error` set on failure.
    bool Read(int part, int begin, int end, SampleType type, void* pixels, std::string* error);

private:
    const dfo_image_module_api* api_;
    dfo_input* in_ = nullptr;
    std::vector<ModulePart> parts_;
};

}  // namespace dcli
