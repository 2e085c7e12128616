// Failures of OpenEXR's C core as one exception type with a message naming
// the file, what was being done and what the library said; and the library's
// messages kept off the standard error, for the thread that met them.
#pragma once

#include <OpenEXR/openexr.h>

#include <stdexcept>
#include <string>

namespace dcli::exr {

class CoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A context initializer whose error handler keeps the library's messages
// instead of printing them.
exr_context_initializer_t QuietInitializer();

// Forgets this thread's last message from the library (before a call whose
// own message is wanted).
void ForgetMessage();
// This thread's last message from the library since ForgetMessage, or the
// library's text for `code`.
std::string LibraryMessage(exr_result_t code);

// Throws CoreError("<subject>: <doing>: <the library's message>") unless
// `code` says success.
void Check(exr_result_t code, const std::string& subject, const std::string& doing);

// The name a context was opened with, for messages.
std::string FileName(exr_const_context_t file);

}  // namespace dcli::exr
