/*
 * Holds the default texts as "key=text" entries in a constant table and looks texts up through the
 * host, falling back on those defaults. A lookup takes the table reference from the global data
 * and asks the host's string service with it; a null answer leads to the default text. Texts meant
 * as printf formats pass one more check, which compares their conversions with the arguments the
 * caller will supply. The table has static storage, so the default texts stay valid as long as the
 * module is loaded.
 */
#include "effect/strings.h"

#include <cstring>

namespace kv {
namespace {

#define KV_KEY "$$$/KV/Defocara/LStr/"

// Key "=" default text; entries in index order. "#{cr}" is the host's line break.
constexpr const char* kTexts[StrCount] = {
    KV_KEY "0000=Defocara v%d.%d#{cr}Depth of field by the layer's depth channel, through an "
           "image pyramid.#{cr}Copyright 2026 the Defocara developers.",
    KV_KEY "0001=Focal Plane",
    KV_KEY "0002=not used",
    KV_KEY "0003= ",
    KV_KEY "0004=Cannot acquire multi-channel suite.",
    KV_KEY "0005=Out of memory for depth map.",
    KV_KEY "0006=Depth not available.",
    KV_KEY "0007=Maximun Radius",
    KV_KEY "0008=Layer Coordinates: %d, %d",
    KV_KEY "0009=Depth %.2f",
    KV_KEY "0010=Depth not available",
    KV_KEY "0011=Plus Infinity",
    KV_KEY "0012=Minus Infinity",
    KV_KEY "0013=Focal Plane Thickness",
    KV_KEY "0014=Focal Bias",
};
#undef KV_KEY

// "FX", two zero bytes, our 32-bit value, four zero bytes.
constexpr unsigned char kTag[12] = {0x46, 0x58, 0, 0, 0x44, 0x46, 0x43, 0x41, 0, 0, 0, 0};

constexpr StringEntry kEntries[StrCount + 1] = {
    {kTexts[0], {0, 0, 0}},  {kTexts[1], {0, 0, 0}},  {kTexts[2], {0, 0, 0}},
    {kTexts[3], {0, 0, 0}},  {kTexts[4], {0, 0, 0}},  {kTexts[5], {0, 0, 0}},
    {kTexts[6], {0, 0, 0}},  {kTexts[7], {0, 0, 0}},  {kTexts[8], {0, 0, 0}},
    {kTexts[9], {0, 0, 0}},  {kTexts[10], {0, 0, 0}}, {kTexts[11], {0, 0, 0}},
    {kTexts[12], {0, 0, 0}}, {kTexts[13], {0, 0, 0}}, {kTexts[14], {0, 0, 0}},
    {nullptr, {~uint64_t(0), ~uint64_t(0), 0}},
};

constexpr StringTableDesc kDesc = {kTag, StrCount + 1, kEntries, 0};

bool IsFlag(char c) { return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Groups conversions by the argument type they read. Anything else gives 0, including '*', length
// letters such as 'l', and the terminating zero after a lone '%'.
char ConversionClass(char c) {
    switch (c) {
        case 'd':
        case 'i':
            return 'd';
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            return 'f';
        default:
            return 0;
    }
}

// True when every conversion of `format` matches `signature` in order and
// there are no more conversions than the signature has arguments.
bool FormatFits(const char* format, const char* signature) {
    const char* arg = signature;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        // "%%" prints a percent sign and uses up no argument.
        if (*p == '%') continue;
        while (IsFlag(*p)) ++p;
        for (int n = 0; IsDigit(*p); ++p)
            if (++n > 3) return false;  // no absurd widths
        if (*p == '.') {
            ++p;
            for (int n = 0; IsDigit(*p); ++p)
                if (++n > 2) return false;
        }
        char cls = ConversionClass(*p);
        // Once the signature is used up, *arg is 0 and no class equals it. With "dd", the format
        // "%d %d %d" fails at its third conversion, and "%d %f" at its second.
        if (cls == 0 || *arg != cls) return false;
        ++arg;
    }
    return true;
}

}  // namespace

const StringTableDesc* EffectStringTable() { return &kDesc; }

const char* DefaultText(int32_t index) {
    if (index < 0 || index >= StrCount) return "";
    // The keys contain no '=', so the first one found ends the key, and a text may hold further
    // ones.
    return std::strchr(kTexts[index], '=') + 1;
}

void* TableFromGlobal(const InRecord* in) {
    if (!in || !in->global_data || !*in->global_data) return nullptr;
    return *static_cast<void**>(*in->global_data);
}

const char* Text(const InRecord* in, int32_t index) {
    const char* s = nullptr;
    if (in && in->get_string) s = in->get_string(TableFromGlobal(in), index, 0, 0);
    return s ? s : DefaultText(index);
}

const char* CheckedFormat(const InRecord* in, int32_t index, const char* signature) {
    const char* s = Text(in, index);
    return FormatFits(s, signature) ? s : DefaultText(index);
}

}  // namespace kv
