// The effect's helpers around host services: suites, worlds, failure reports.
//
// Every helper returns an error code and reports a failure the one uniform way:
// the show-message flag in the output record plus a text in its message field.
#pragma once

#include "host/host.h"

namespace kv {

// Sets the show-message flag and writes text as plain text (never as a
// format), cut to the message capacity.
void ReportFailure(OutRecord* out, const InRecord* in, const char* text);

// Formats into the output record's message through a bounded local buffer.
// The format must already have been checked (see CheckedFormat).
void WriteMessageFormatted(const InRecord* in, OutRecord* out, const char* format, ...);

int32_t KVFX_AcquireSuite(InRecord* in, OutRecord* out, const char* name, int32_t version,
                          const char* failure_text, const void** table);
int32_t KVFX_ReleaseSuite(InRecord* in, OutRecord* out, const char* name, int32_t version,
                          const char* failure_text);

// As above, the failure text always the string table's "multi-channel suite" text.
int32_t AcquireSuiteLocalized(InRecord* in, OutRecord* out, const char* name, int32_t version,
                              const void** table);
int32_t ReleaseSuiteLocalized(InRecord* in, OutRecord* out, const char* name, int32_t version);

// bits: 8, 16 or 32; written only on success.
int32_t KVFX_GetEffectWorldRGBDepth(InRecord* in, OutRecord* out, const EffectWorld* world,
                                    int32_t* bits);
int32_t KVFX_NewWorldRGBDepth(InRecord* in, OutRecord* out, int32_t width, int32_t height,
                              int32_t bits, uint8_t clear, EffectWorld* world);

// Convenience for typed suite tables.
template <typename Suite>
int32_t KVFX_AcquireSuiteAs(InRecord* in, OutRecord* out, const char* name, int32_t version,
                            const Suite** table) {
    const void* t = nullptr;
    int32_t err = KVFX_AcquireSuite(in, out, name, version, nullptr, &t);
    *table = static_cast<const Suite*>(t);
    return err;
}
template <typename Suite>
int32_t AcquireSuiteLocalizedAs(InRecord* in, OutRecord* out, const char* name, int32_t version,
                                const Suite** table) {
    const void* t = nullptr;
    int32_t err = AcquireSuiteLocalized(in, out, name, version, &t);
    *table = static_cast<const Suite*>(t);
    return err;
}

// Truncation toward zero to int32, clamped to its range (NaN gives 0):
// converting an out-of-range double is undefined, and hosts can hand us any
// value.
inline int32_t TruncToInt32(double v) {
    if (!(v == v)) return 0;
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return int32_t(v);
}

// Keeps the first non-zero code.
inline void KeepFirst(int32_t& err, int32_t next) {
    if (err == ErrNone) err = next;
}

}  // namespace kv
