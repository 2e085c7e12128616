// The effect's localized string table and safe access to its texts.
#pragma once

#include "host/host.h"

namespace kv {

enum StringIndex : int32_t {
    StrAbout = 0,
    StrFocalPlane = 1,
    StrNotUsed = 2,
    StrSpace = 3,
    StrNoMultiChannelSuite = 4,
    StrNoDepthMemory = 5,
    StrDepthNotAvailableDot = 6,
    StrMaxRadius = 7,
    StrLayerCoordinates = 8,
    StrDepthValue = 9,
    StrDepthNotAvailable = 10,
    StrPlusInfinity = 11,
    StrMinusInfinity = 12,
    StrThickness = 13,
    StrFocalBias = 14,
    StrCount = 15,
};

// The descriptor handed to the host's string service.
const StringTableDesc* EffectStringTable();

// The text after "=" of our own entry: what a host shows untranslated.
const char* DefaultText(int32_t index);

// Text `index` as the host hands it (through the table kept in the global
// data); the default text when the host hands back nothing.
const char* Text(const InRecord* in, int32_t index);

// A host text used as a printf format, checked first: its conversions must
// be a prefix of `signature` ('d' for an int, 'f' for a double), with only
// flags, width and precision between '%' and the conversion. A text that
// asks for anything else would read arguments that are not there, so the
// default text of `index` is used instead.
const char* CheckedFormat(const InRecord* in, int32_t index, const char* signature);

// The global data's table reference; null when set-up has not run.
void* TableFromGlobal(const InRecord* in);

}  // namespace kv
