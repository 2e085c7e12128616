#include "cli/exr/core/header.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfStdIO.h>

#include <algorithm>
#include <cstring>

#include "cli/exr/core/error.h"

namespace dcli::exr {
namespace {

int64_t ReadMemory(exr_const_context_t, void* user, void* buffer, uint64_t size, uint64_t offset,
                   exr_stream_error_func_ptr_t) {
    const auto& bytes = *static_cast<const std::string*>(user);
    if (offset >= bytes.size()) return 0;
    const size_t n = size_t(std::min<uint64_t>(size, bytes.size() - offset));
    std::memcpy(buffer, bytes.data() + offset, n);
    return int64_t(n);
}

int64_t SizeOfMemory(exr_const_context_t, void* user) {
    return int64_t(static_cast<const std::string*>(user)->size());
}

// The start of the file the C++ library would write for these headers.
std::string HeadersAsWritten(const std::vector<Imf::Header>& headers, const std::string& subject) {
    try {
        Imf::StdOSStream os;
        {
            Imf::MultiPartOutputFile out(os, headers.data(), int(headers.size()), false, 0);
        }
        return os.str();
    } catch (const std::exception& e) {
        throw CoreError(subject + ": " + e.what());
    }
}

// Names longer than 31 bytes need the file's long-name flag, which the core
// sets only when asked to.
bool HasLongNames(const std::vector<Imf::Header>& headers) {
    for (const Imf::Header& h : headers) {
        for (auto a = h.begin(); a != h.end(); ++a)
            if (std::strlen(a.name()) > 31 || std::strlen(a.attribute().typeName()) > 31) return true;
        for (auto c = h.channels().begin(); c != h.channels().end(); ++c)
            if (std::strlen(c.name()) > 31) return true;
    }
    return false;
}

// This core's copy of a part's attributes stops at one of a type it does
// not know (a studio's own, kept as opaque bytes) and drops the rest after
// it, and cannot make an empty float vector: those are set first, as they
// are, and the copy leaves what is set.
void SetWhatTheCopyCannot(exr_context_t out, int index, exr_const_context_t parsed, int p, const std::string& subject) {
    int32_t count = 0;
    Check(exr_get_attribute_count(parsed, p, &count), subject, "counting a part's attributes");
    for (int32_t i = 0; i < count; ++i) {
        const exr_attribute_t* a = nullptr;
        Check(exr_get_attribute_by_index(parsed, p, EXR_ATTR_LIST_FILE_ORDER, i, &a), subject, "reading an attribute");
        if (a->type == EXR_ATTR_OPAQUE) {
            const char* type = nullptr;
            int32_t size = 0;
            const void* data = nullptr;
            Check(exr_attr_get_user(parsed, p, a->name, &type, &size, &data), subject,
                  std::string("reading attribute \"") + a->name + "\"");
            Check(exr_attr_set_user(out, index, a->name, type, size, data), subject,
                  std::string("copying attribute \"") + a->name + "\"");
        } else if (a->type == EXR_ATTR_FLOAT_VECTOR && (!a->floatvector || a->floatvector->length == 0)) {
            exr_attribute_t* empty = nullptr;
            Check(exr_attr_declare(out, index, a->name, EXR_ATTR_FLOAT_VECTOR, &empty), subject,
                  std::string("copying attribute \"") + a->name + "\"");
        }
    }
}

}  // namespace

void AddParts(exr_context_t out, const std::vector<Imf::Header>& headers, const std::string& subject) {
    if (headers.empty()) throw CoreError(subject + ": a file of no parts");
    const std::string bytes = HeadersAsWritten(headers, subject);
    ForgetMessage();
    exr_context_initializer_t init = QuietInitializer();
    init.user_data = const_cast<std::string*>(&bytes);
    init.read_fn = &ReadMemory;
    init.size_fn = &SizeOfMemory;
    exr_context_t parsed = nullptr;
    struct Finish {
        exr_context_t& c;
        ~Finish() { exr_finish(&c); }
    } finish{parsed};
    Check(exr_start_read(&parsed, "headers", &init), subject, "reading back the headers");
    int parts = 0;
    Check(exr_get_count(parsed, &parts), subject, "counting the parts");
    if (parts != int(headers.size())) throw CoreError(subject + ": the headers read back are not those written");
    if (HasLongNames(headers)) Check(exr_set_longname_support(out, 1), subject, "allowing long names");
    for (int p = 0; p < parts; ++p) {
        exr_storage_t storage{};
        const char* name = nullptr;
        Check(exr_get_storage(parsed, p, &storage), subject, "reading a part's type");
        // A single part need not have a name.
        if (const exr_result_t rv = exr_get_name(parsed, p, &name); rv != EXR_ERR_NO_ATTR_BY_NAME)
            Check(rv, subject, "reading a part's name");
        int index = -1;
        Check(exr_add_part(out, name, storage, &index), subject, "adding a part");
        SetWhatTheCopyCannot(out, index, parsed, p, subject);
        Check(exr_copy_unset_attributes(out, index, parsed, p), subject, "copying a part's attributes");
    }
}

}  // namespace dcli::exr
