// The property list the host reads from the module before it calls any code:
// what the module is, its name and category, its entry point, the interface
// versions, the effect's version and flags and its identifying name.
//
// The properties are described once, in kProperties; the bytes the module
// carries (an ELF section ".pipl" on Linux, the "PIPL" resource on Windows)
// are built from that table at compile time. The version and flags come from
// the same constants global set-up reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "effect/effect.h"

namespace kv::registration {

enum class Data : uint8_t {
    Code,       // a four-character code, stored with its bytes reversed
    Pascal,     // length byte and text; the length counts the padding to 4
    CString,    // text and a zero byte
    Int16,      // one little-endian int16
    Int16Pair,  // two little-endian int16: major, minor
    Int32,      // one little-endian int32
};

struct Property {
    std::string_view key;   // as read; stored reversed
    Data data;
    std::string_view text;  // Code, Pascal, CString
    int64_t a = 0;          // Int16, Int16Pair (major), Int32
    int64_t b = 0;          // Int16Pair (minor)
};

constexpr std::string_view kVendor = "8BIM";
constexpr int16_t kFormatVersion = 1;
constexpr std::string_view kEntryPoint = "EffectMainExtra";
constexpr std::string_view kName = "$$$/KV/Effect/Name/Defocara=Defocara";
constexpr std::string_view kCategory = "$$$/KV/Effect/Category/3DChannel=3D Channel";
constexpr std::string_view kMatchName = "NRVN DEFOCARA";

// In the order the host expects them.
inline constexpr Property kProperties[] = {
    {"kind", Data::Code, "eFKT"},           // the module is an effect
    {"name", Data::Pascal, kName},          // localization key: the text after "="
    {"catg", Data::Pascal, kCategory},      // the same for the effect's category
    {"8664", Data::CString, kEntryPoint},   // the entry point for 64-bit x86
    {"ePVR", Data::Int16Pair, {}, 2, 0},    // property-list version 2.0
    {"eSVR", Data::Int16Pair, {}, 13, 10},  // host interface version 13.10
    {"eVER", Data::Int32, {}, kVersionWord},  // the version word set-up reports
    {"eINF", Data::Int16, {}, 0},           // the host's info word, 0
    {"eGLO", Data::Int32, {}, kGlobalFlags},   // the flags set-up reports
    {"eGL2", Data::Int32, {}, kGlobalFlags2},  // the second flags word
    {"eMNA", Data::Pascal, kMatchName},     // the identifying name the host matches on
    {"kvFL", Data::Int32, {}, 1},           // the host's own two words: 1 and 0
    {"kvRD", Data::Int32, {}, 0},
};
constexpr size_t kPropertyCount = std::size(kProperties);

constexpr size_t kHeaderSize = 10;     // int16 version, int32 0, int32 count
constexpr size_t kPropertyHead = 16;   // vendor, key, id, length

constexpr size_t PadTo4(size_t n) { return (n + 3) & ~size_t(3); }

// The data length a property declares.
constexpr size_t DataLength(const Property& p) {
    switch (p.data) {
        case Data::Code: return 4;
        case Data::Pascal: return PadTo4(1 + p.text.size());
        case Data::CString: return p.text.size() + 1;
        case Data::Int16: return 2;
        case Data::Int16Pair: return 4;
        case Data::Int32: return 4;
    }
    return 0;
}

constexpr size_t TotalSize() {
    size_t n = kHeaderSize;
    for (const Property& p : kProperties) n += kPropertyHead + PadTo4(DataLength(p));
    return n;
}

using Bytes = std::array<uint8_t, TotalSize()>;

namespace detail {
struct Writer {
    Bytes& out;
    size_t at = 0;
    constexpr void U8(uint8_t v) { out[at++] = v; }
    constexpr void Le(int64_t v, int bytes) {
        const auto u = static_cast<uint64_t>(v);
        for (int i = 0; i < bytes; ++i) U8(static_cast<uint8_t>(u >> (8 * i)));
    }
    constexpr void Reversed(std::string_view four) {
        for (size_t i = 4; i-- > 0;) U8(static_cast<uint8_t>(four[i]));
    }
    constexpr void Text(std::string_view s) {
        for (char c : s) U8(static_cast<uint8_t>(c));
    }
};
}  // namespace detail

constexpr Bytes Build() {
    Bytes out{};
    detail::Writer w{out};
    w.Le(kFormatVersion, 2);
    w.Le(0, 4);
    w.Le(static_cast<int64_t>(kPropertyCount), 4);
    for (const Property& p : kProperties) {
        w.Reversed(kVendor);
        w.Reversed(p.key);
        w.Le(0, 4);
        const size_t length = DataLength(p);
        w.Le(static_cast<int64_t>(length), 4);
        const size_t start = w.at;
        switch (p.data) {
            case Data::Code: w.Reversed(p.text); break;
            case Data::Pascal:
                w.U8(static_cast<uint8_t>(p.text.size()));
                w.Text(p.text);
                break;
            case Data::CString:
                w.Text(p.text);
                w.U8(0);
                break;
            case Data::Int16: w.Le(p.a, 2); break;
            case Data::Int16Pair:
                w.Le(p.a, 2);
                w.Le(p.b, 2);
                break;
            case Data::Int32: w.Le(p.a, 4); break;
        }
        while (w.at < start + PadTo4(length)) w.U8(0);  // zero padding (array starts zeroed)
    }
    return out;
}

inline constexpr Bytes kBytes = Build();

// Facts the bytes must satisfy, checked where they are built.
static_assert(kProperties[0].key == "kind" && kProperties[0].text == "eFKT");
static_assert(kName.size() == 36 && kCategory.size() == 43 && kMatchName.size() == 13);
static_assert(kBytes.size() == TotalSize());
static_assert([] {
    for (const Property& p : kProperties)
        if (p.key.size() != 4 || (p.data == Data::Code && p.text.size() != 4) ||
            (p.data == Data::Pascal && p.text.size() > 255))
            return false;
    return true;
}());

}  // namespace kv::registration
