/*
 * Opens the plug-in on first use and wraps its C table in C++ objects and exceptions. The first
 * ImageLibrary call runs Load, which leaves either the table or an error text in shared variables;
 * later calls only read them. LibraryInput fetches the table, opens a file and copies its part
 * descriptions, then serves pixel reads through the same handle until destroyed.
 */
#include "cli/codecs/library/image_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include "cli/base/self_path.h"
#include "threads/threads.h"

namespace dcli {
namespace {

std::once_flag load_once;
const dfo_imagelib_api* loaded = nullptr;
std::string load_error;

// Failure is stored, not thrown: an exception leaving call_once would let the next call run this
// again. As it is, each later caller gets the same text under its own subject.
void Load() {
    const std::string path = ImageLibraryPath();
    // RTLD_NOW makes unresolved symbols fail here, where they can be reported, not in the middle
    // of a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = dlerror();
        std::error_code ec;
        // The plug-in is a package of its own (OpenImageIO brings many libraries).
        load_error = "needs the image library plug-in " + path +
                     (!std::filesystem::exists(path, ec)
                          ? std::string(", which is missing: apt install " DEFOCARA_IMAGELIB_PACKAGE " brings it")
                          : ", which cannot be loaded: " + std::string(e ? e : "?") +
                                " (it needs OpenImageIO: apt install " DEFOCARA_IMAGELIB_NEEDS ")");
        return;
    }
    auto entry = reinterpret_cast<dfo_imagelib_fn>(dlsym(handle, "dfo_imagelib"));
    const dfo_imagelib_api* api = entry ? entry() : nullptr;
    // The version is checked before any function pointer is used, because the table's layout
    // depends on it.
    if (!api || api->version != DFO_IMAGELIB_VERSION) {
        load_error = "needs the image library plug-in " + path + ", but that file is of another version";
        return;
    }
    loaded = api;  // the plug-in stays loaded until the process ends
    threads::OnCodecThreads([api](int threads) { api->set_threads(threads); });
}

}  // namespace

std::string ImageLibraryPath() { return FindBesideSelf("libdefocara-imagelib.so"); }

const dfo_imagelib_api& ImageLibrary(const std::string& subject) {
    std::call_once(load_once, Load);
    if (!loaded) throw Error(subject, load_error);
    return *loaded;
}

bool ImageLibraryLoaded() { return loaded != nullptr; }

LibraryInput::LibraryInput(const std::string& path) : api_(&ImageLibrary(path)) {
    char err[512] = "";
    in_ = api_->open(path.c_str(), err, sizeof err);
    if (!in_) throw Error(path, "not an image file (or of a kind this program cannot read)");
    const int n = api_->part_count(in_);
    for (int p = 0; p < n; ++p) {
        dfo_part info{};
        // Stopping, not skipping, keeps an index into parts_ equal to the plug-in's part number,
        // which Read passes on unchanged.
        if (!api_->part_info(in_, p, &info)) break;
        LibraryPart part;
        part.width = info.width;
        part.height = info.height;
        part.alpha = info.alpha;
        if (const char* space = api_->part_colorspace(in_, p); space && *space) {
            const std::optional<double> gamma = GammaOfSpace(space);
            // "Gamma2.2" is kept, as is "sRGB", which has no gamma; "Gamma0.0" falls below 0.2, so
            // the name stays empty and only the warning text is set.
            if (!gamma || SaneGamma(*gamma))
                part.colour = {space, "the image library's reading of it"};
            else
                part.colour.unread = UnreadGamma("the image library's reading of it (" + std::string(space) + ")", *gamma);
        }
        part.name = api_->part_name(in_, p);
        for (int c = 0; c < info.channels; ++c)
            part.channels.push_back({api_->channel_name(in_, p, c), SampleType(api_->channel_type(in_, p, c))});
        parts_.push_back(std::move(part));
    }
}

LibraryInput::~LibraryInput() {
    if (in_) api_->close(in_);
}

bool LibraryInput::Read(int part, int begin, int end, SampleType type, void* pixels, std::string* error) {
    char err[512] = "";
    // The cast relies on SampleType counting in the same order as the DFO_* codes.
    if (api_->read(in_, part, begin, end, int(type), pixels, err, sizeof err)) return true;
    if (error) *error = err;
    return false;
}

}  // namespace dcli
