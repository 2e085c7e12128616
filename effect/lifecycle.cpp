// About, global set-up and global set-down.
#include <cstring>

#include "effect/effect.h"
#include "effect/strings.h"
#include "host/kvfx.h"

namespace kv {

int32_t About(InRecord* in, OutRecord* out) {
    // The About text is a format with the version's two numbers.
    WriteMessageFormatted(in, out, CheckedFormat(in, StrAbout, "dd"), int(kVersionMajor),
                          int(kVersionMinor));
    return ErrNone;
}

// Fetches the string table from the host, stores its reference in a host handle one pointer wide,
// and publishes that handle as the global data. The global data, flags and version are written
// only once both steps have succeeded, so a failed set-up leaves them alone and reports a message
// instead.
int32_t GlobalSetup(InRecord* in, OutRecord* out) {
    // The host may replace the reference with its own table; we keep
    // whatever it leaves there.
    void* table = const_cast<StringTableDesc*>(EffectStringTable());
    int32_t err = in->load_strings ? in->load_strings(&table, kStringTableId) : ErrHostService;
    Handle handle = nullptr;
    if (err == ErrNone) {
        handle = in->utils->new_handle ? in->utils->new_handle(sizeof(void*)) : nullptr;
        if (!handle || !*handle) {
            // A handle whose inner reference is null has no block to write to, so it counts as out
            // of memory, but the handle itself is still given back.
            if (handle && in->utils->dispose_handle) in->utils->dispose_handle(handle);
            handle = nullptr;
            err = ErrOutOfMemory;
        }
    }
    if (err == ErrNone) {
        std::memset(*handle, 0, sizeof(void*));
        std::memcpy(*handle, &table, sizeof(void*));
        out->global_data = handle;
        in->global_data = handle;
        out->flags |= kGlobalFlags;
        out->flags2 |= kGlobalFlags2;
        out->version = kVersionWord;
        return ErrNone;
    }
    if (table && in->dispose_strings) in->dispose_strings(&table);
    out->flags |= OutFlagShowErrorMessage;
    in->utils->strcpy(out->message, "Defocara could not be initialized.");
    return err;
}

int32_t GlobalSetdown(InRecord* in, OutRecord* out) {
    // The reference is copied out first because the block holding it is zeroed and disposed of
    // below.
    void* table = TableFromGlobal(in);
    if (in->dispose_strings) in->dispose_strings(&table);
    if (out->global_data && *out->global_data) std::memset(*out->global_data, 0, sizeof(void*));
    if (in->utils->dispose_handle) in->utils->dispose_handle(in->global_data);
    // With the handle cleared, TableFromGlobal yields null, and Dispatch then refuses every
    // command it handles except a new global set-up.
    in->global_data = nullptr;
    out->global_data = nullptr;
    return ErrNone;
}

}  // namespace kv
