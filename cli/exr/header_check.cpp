#include "cli/exr/header_check.h"

#include <openexr.h>

#include <filesystem>

#include "cli/base/error.h"
#include "cli/base/memory.h"

namespace dcli {
namespace {

// The core's complaints about one file: the first is kept for the message.
void Complain(exr_const_context_t ctxt, exr_result_t, const char* message) {
    void* user = nullptr;
    exr_get_user_data(ctxt, &user);
    auto* first = static_cast<std::string*>(user);
    if (first && first->empty() && message) *first = message;
}

struct Context {
    exr_context_t ctxt = nullptr;
    ~Context() {
        if (ctxt) exr_finish(&ctxt);
    }
};

}  // namespace

void CheckDeclaredSizes(const std::string& path) {
    std::string complaint;
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = Complain;
    init.user_data = &complaint;
    Context c;
    const exr_result_t opened = exr_start_read(&c.ctxt, path.c_str(), &init);
    // The core skips some bad attributes and goes on; the C++ interface
    // would allocate for them, so any complaint refuses the file.
    if (opened != EXR_ERR_SUCCESS || !complaint.empty()) {
        const std::string why = complaint.empty() ? exr_get_default_error_message(opened) : complaint;
        throw Error(path, "truncated or damaged image data (" + OneLine(why) + ")");
    }
    std::error_code ec;
    const uintmax_t file_bytes = std::filesystem::file_size(path, ec);
    int parts = 0;
    exr_get_count(c.ctxt, &parts);
    for (int p = 0; p < parts; ++p) {
        exr_attr_box2i_t dw{};
        int32_t chunks = 0;
        const exr_attr_chlist_t* channels = nullptr;
        if (exr_get_data_window(c.ctxt, p, &dw) != EXR_ERR_SUCCESS || exr_get_chunk_count(c.ctxt, p, &chunks) ||
            exr_get_channels(c.ctxt, p, &channels) != EXR_ERR_SUCCESS || !channels)
            throw Error(path, "truncated or damaged image data (part " + std::to_string(p) + "'s header)");
        // Every chunk has an 8-byte entry in the part's offset table.
        if (!ec && uint64_t(chunks) * 8 > file_bytes)
            throw Error(path, "truncated or damaged image data (part " + std::to_string(p) + " declares " +
                                  std::to_string(chunks) + " chunks, more than the file's " +
                                  std::to_string(file_bytes) + " bytes hold)");
        const int64_t w = int64_t(dw.max.x) - dw.min.x + 1, h = int64_t(dw.max.y) - dw.min.y + 1;
        if (w <= 0 || h <= 0) throw Error(path, "an image with no pixels");
        // Every channel read as floats, the host's float picture beside them.
        CheckMemory(path, FrameFootprint(w, h, uint64_t(channels->num_channels) * 4, 32));
    }
}

}  // namespace dcli
