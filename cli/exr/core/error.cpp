/*
 * Keeps the library's latest error text per thread, so that Check can turn a failed result code
 * into a CoreError with the fuller reason. Check has to run on the thread where the message
 * arrived, and ForgetMessage before new work keeps an earlier failure's text from being reported.
 */
#include "cli/exr/core/error.h"

namespace dcli::exr {
namespace {

thread_local std::string last_message;

void KeepMessage(exr_const_context_t, exr_result_t, const char* message) {
    // Called from the library's C code: nothing may leave by an exception.
    try {
        last_message = message ? message : "";
    } catch (...) {
        // Left empty, the text makes LibraryMessage fall back to the code's default message.
        last_message.clear();
    }
}

}  // namespace

exr_context_initializer_t QuietInitializer() {
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.error_handler_fn = &KeepMessage;
    return init;
}

void ForgetMessage() { last_message.clear(); }

std::string LibraryMessage(exr_result_t code) {
    if (!last_message.empty()) return last_message;
    const char* text = exr_get_default_error_message(code);
    return text ? text : "error " + std::to_string(int(code));
}

void Check(exr_result_t code, const std::string& subject, const std::string& doing) {
    if (code != EXR_ERR_SUCCESS) throw CoreError(subject + ": " + doing + ": " + LibraryMessage(code));
}

std::string FileName(exr_const_context_t file) {
    const char* name = nullptr;
    if (exr_get_file_name(file, &name) != EXR_ERR_SUCCESS || !name) return "(an OpenEXR file)";
    return name;
}

}  // namespace dcli::exr
