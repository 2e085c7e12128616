/*
 * Wraps the host's suite broker and world suite for the effect. A missing suite or an unexpected
 * pixel depth comes back as an error code, with the reason in the output record's message. Both
 * depth helpers take the world suite for a single call and release it before looking at that
 * call's result. Message text from either writer ends up in WriteBounded, which limits its length.
 */
#include "host/kvfx.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "effect/strings.h"

namespace kv {
namespace {

constexpr const char* kNoAcquire = "Not able to acquire KVFX Suite.";
constexpr const char* kNoRelease = "Not able to release KVFX Suite.";

// The host's sprintf has C semantics and no bound, so whatever we hand it is
// cut to the message capacity first and passed as an argument of "%s".
void WriteBounded(const InRecord* in, OutRecord* out, const char* text) {
    // The terminator counts towards the capacity, so at most kMessageCapacity - 1 characters
    // survive and the memcpy below copies no more than kMessageCapacity bytes.
    char buf[kMessageCapacity];
    std::snprintf(buf, sizeof buf, "%s", text ? text : "");
    if (in && in->utils && in->utils->sprintf)
        in->utils->sprintf(out->message, "%s", buf);
    else
        std::memcpy(out->message, buf, std::strlen(buf) + 1);
}

}  // namespace

void ReportFailure(OutRecord* out, const InRecord* in, const char* text) {
    if (!out) return;
    // Or-ed in, so flags already set in the record are kept.
    out->flags |= OutFlagShowErrorMessage;
    WriteBounded(in, out, text);
}

void WriteMessageFormatted(const InRecord* in, OutRecord* out, const char* format, ...) {
    if (!out) return;
    char buf[kMessageCapacity];
    va_list args;
    va_start(args, format);
    // Percent signs brought in by the arguments are not expanded again, since the result is passed
    // on as plain text. Unlike ReportFailure, this leaves the show-message flag as it was.
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    WriteBounded(in, out, buf);
}

int32_t KVFX_AcquireSuite(InRecord* in, OutRecord* out, const char* name, int32_t version,
                          const char* failure_text, const void** table) {
    *table = nullptr;
    if (in->broker && in->broker->acquire) {
        in->broker->acquire(name, version, table);  // success is a table, whatever it returns
        // The table was nulled beforehand, so a broker that returns zero but leaves it null still
        // ends in the failure report.
        if (*table) return ErrNone;
    }
    ReportFailure(out, in, failure_text ? failure_text : kNoAcquire);
    return ErrHostService;
}

int32_t KVFX_ReleaseSuite(InRecord* in, OutRecord* out, const char* name, int32_t version,
                          const char* failure_text) {
    if (in->broker && in->broker->release) {
        // The broker's return code is dropped: this helper fails only when there is no release
        // function to call.
        in->broker->release(name, version);
        return ErrNone;
    }
    ReportFailure(out, in, failure_text ? failure_text : kNoRelease);
    return ErrHostService;
}

int32_t AcquireSuiteLocalized(InRecord* in, OutRecord* out, const char* name, int32_t version,
                              const void** table) {
    return KVFX_AcquireSuite(in, out, name, version, Text(in, StrNoMultiChannelSuite), table);
}

int32_t ReleaseSuiteLocalized(InRecord* in, OutRecord* out, const char* name, int32_t version) {
    return KVFX_ReleaseSuite(in, out, name, version, Text(in, StrNoMultiChannelSuite));
}

int32_t KVFX_GetEffectWorldRGBDepth(InRecord* in, OutRecord* out, const EffectWorld* world,
                                    int32_t* bits) {
    const WorldSuite* ws = nullptr;
    int32_t err = KVFX_AcquireSuiteAs(in, out, kWorldSuite, kWorldSuiteVersion, &ws);
    if (err) return err;
    uint32_t format = 0;
    err = ws->get_world_pixel_format(world, &format);
    // Released before err is tested, so a failed query does not leave the suite held. KeepFirst
    // lets the query's error win over one from the release.
    KeepFirst(err, KVFX_ReleaseSuite(in, out, kWorldSuite, kWorldSuiteVersion, nullptr));
    if (err) return err;
    switch (format) {
        case kFormat8: *bits = 8; return ErrNone;
        case kFormat16: *bits = 16; return ErrNone;
        case kFormat32: *bits = 32; return ErrNone;
        default:
            ReportFailure(out, in, "Unexpected pixel format in KVFX_GetEffectWorldRGBDepth()");
            return ErrHostService;
    }
}

int32_t KVFX_NewWorldRGBDepth(InRecord* in, OutRecord* out, int32_t width, int32_t height,
                              int32_t bits, uint8_t clear, EffectWorld* world) {
    uint32_t format = 0;
    // The depth is checked before the suite is acquired, so this early return has nothing to
    // release.
    switch (bits) {
        case 8: format = kFormat8; break;
        case 16: format = kFormat16; break;
        case 32: format = kFormat32; break;
        default:
            ReportFailure(out, in, "Unexpected pixel format in KVFX_NewWorldRGBDepth()");
            return ErrHostService;
    }
    const WorldSuite* ws = nullptr;
    int32_t err = KVFX_AcquireSuiteAs(in, out, kWorldSuite, kWorldSuiteVersion, &ws);
    if (err) return err;
    err = ws->new_world(in->effect_ref, width, height, clear, format, world);
    KeepFirst(err, KVFX_ReleaseSuite(in, out, kWorldSuite, kWorldSuiteVersion, nullptr));
    return err;
}

}  // namespace kv
