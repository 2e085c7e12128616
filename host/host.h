// The host's records and function tables as the effect sees them.
//
// Every record here is laid out byte for byte as the host lays it out for
// 64-bit code. Fields the effect never touches are kept as opaque reserved
// bytes; a host is free to keep its own data there (our stand-in host does).
// Each offset the effect relies on is pinned by a static_assert below, so a
// change that moves a field cannot compile.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// ---------------------------------------------------------------- basics

using Fixed = int32_t;  // signed, 16 fraction bits
using Handle = void**;  // a host handle: reference to a reference

// With 16 fraction bits, 1.5 is stored as 98304 (0x18000), and the whole part runs from -32768 to
// 32767.
struct FixedPoint {
    Fixed x;
    Fixed y;
};

// Since right and bottom are exclusive, the width is right - left and the height is bottom - top.
// A rectangle with left 10 and right 14 covers columns 10 to 13.
struct Rect {
    int32_t left;
    int32_t top;
    int32_t right;   // exclusive
    int32_t bottom;  // exclusive
};

// Alpha comes first in memory, which is also the order of the letters in "argb".
struct Pixel8 {
    uint8_t alpha, red, green, blue;
};

struct PixelF {
    float alpha, red, green, blue;
};

// Four-character codes, as 32-bit values.
// Pixel formats are given by their bytes in memory order, lowest byte first.
constexpr uint32_t FourCCMem(const char (&s)[5]) {
    // Each character passes through uint8_t first; a negative char would otherwise extend its sign
    // over the other bytes. In "argb", 'a' (0x61) lands in the lowest byte and 'b' (0x62) in the
    // highest, giving 0x62677261. The parameter type admits only arrays of four characters and a
    // terminating zero.
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 |
           uint32_t(uint8_t(s[2])) << 16 | uint32_t(uint8_t(s[3])) << 24;
}
// Channel and data types read highest byte first.
constexpr uint32_t FourCCHigh(const char (&s)[5]) {
    // The reverse order of FourCCMem: in "DPTH", 'D' (0x44) goes to the top byte, giving
    // 0x44505448. Using the wrong one of the two functions compiles but yields a code that does
    // not match.
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 |
           uint32_t(uint8_t(s[2])) << 8 | uint32_t(uint8_t(s[3]));
}

constexpr uint32_t kFormat8 = FourCCMem("argb");
constexpr uint32_t kFormat16 = FourCCMem("kv16");
constexpr uint32_t kFormat32 = FourCCMem("kv32");
static_assert(kFormat8 == 0x62677261);

constexpr uint32_t kChannelDepth = FourCCHigh("DPTH");
constexpr uint32_t kDataFloat4 = FourCCHigh("FLT4");
static_assert(kChannelDepth == 0x44505448);
static_assert(kDataFloat4 == 0x464C5434);

// ---------------------------------------------------------------- error codes

// What every call between host and effect answers with: the one list both
// sides use. 0 is success; anything else is the code of the first failure.
enum Err : int32_t {
    ErrNone = 0,
    ErrOutOfMemory = 4,    // a handle or world the host could not give
    ErrHostService = 516,  // a service missing, refused or failing
};

// ---------------------------------------------------------------- commands

enum Command : int32_t {
    CmdAbout = 0,
    CmdGlobalSetup = 1,
    CmdRender = 2,  // plain render: not answered, we render smartly only
    CmdGlobalSetdown = 3,
    CmdParamsSetup = 4,
    CmdEvent = 15,
    CmdSmartPreRender = 23,
    CmdSmartRender = 24,
};

// OutFlag constants belong in OutRecord::flags and OutFlag2 constants in flags2. The compiler
// cannot tell them apart, as both are plain uint32_t.
constexpr uint32_t OutFlagUseOutputExtent = 0x40;
constexpr uint32_t OutFlagShowErrorMessage = 0x100;
constexpr uint32_t OutFlagCustomUI = 0x8000;
constexpr uint32_t OutFlag2SmartRender = 0x400;
constexpr uint32_t OutFlag2FloatColor = 0x1000;
constexpr int16_t PreRenderFlagExtraPixels = 1;

constexpr int32_t kEventClick = 2;
// The window types double as bit positions in the event mask of the click registration: (1 << 0) |
// (1 << 1) = 3 asks for both windows.
constexpr int32_t kWindowComp = 0;
constexpr int32_t kWindowLayer = 1;

// ---------------------------------------------------------------- images

// 120 bytes. The host keeps its own bookkeeping in the reserved parts.
struct EffectWorld {
    // The named fields and reserved parts add up without hidden padding: 36 + 8 + 16 + 44 + 8 + 8
    // = 120. A newly named field must be carved out of a reserved part, not added to it.
    uint8_t host_reserved_a[36];
    int32_t width;
    int32_t height;
    Rect extent;
    uint8_t host_reserved_b[44];
    int32_t origin_x;
    int32_t origin_y;
    uint8_t host_reserved_c[8];
};

// ---------------------------------------------------------------- parameters

constexpr int32_t kParamTypeSlider = 10;

struct ParamRecord {
    uint8_t reserved0[12];
    int32_t type;
    // Room for 31 characters and the terminating zero. The copy in ParamsSetup goes through a
    // strcpy without a limit, so the text is cut beforehand.
    char name[32];
    int32_t flags;
    // Brings the double that follows to offset 56, a multiple of 8, so the compiler has no padding
    // of its own to insert.
    uint8_t reserved1[4];
    double value;
    uint8_t reserved2[40];
    float valid_min;
    float valid_max;
    float slider_min;
    float slider_max;
    float default_value;
    int16_t precision;
    int16_t display_flags;
    uint8_t reserved3[48];
};

// Interaction registration: eleven int32, field 1 the event mask.
struct UIRegistration {
    int32_t field[11];
};

// ---------------------------------------------------------------- strings

struct StringEntry {
    const char* text;  // "key=default text"; null in the end entry
    uint64_t reserved[3];
};

struct StringTableDesc {
    const void* tag;
    // The effect's table has 15 texts and reports 16, because the end entry is counted too.
    uint64_t count;  // entries including the end entry
    const StringEntry* entries;
    uint64_t zero;
};

// ---------------------------------------------------------------- function types

struct InRecord;
struct OutRecord;

using HostCopyFn = int32_t (*)(void* effect_ref, EffectWorld* src, EffectWorld* dst,
                               const Rect* src_rect, const Rect* dst_rect);
using HostFillFn = int32_t (*)(void* effect_ref, const Pixel8* color, const Rect* rect,
                               EffectWorld* world);
using HostNewHandleFn = Handle (*)(uint64_t size);
using HostDisposeHandleFn = void (*)(Handle handle);
using HostGetCallbackFn = int32_t (*)(void* effect_ref, int32_t a, int32_t b, int32_t id,
                                      void** fn);
using HostLogFn = double (*)(double x);
using HostSprintfFn = int32_t (*)(char* dst, const char* format, ...);
using HostStrcpyFn = char* (*)(char* dst, const char* src);

// Callback id 9 and id -2 of HostGetCallback.
constexpr int32_t kCallbackScaledCopy = 9;
constexpr int32_t kCallbackLevelPass = -2;
using HostScaledCopyFn = int32_t (*)(void* effect_ref, EffectWorld* src, EffectWorld* dst,
                                     const Rect* src_rect, const Rect* dst_rect);
using HostLevelPassFn = int32_t (*)(InRecord* in, OutRecord* out, double amount,
                                    const int32_t* triple, int32_t mode, EffectWorld* world);

using HostCheckoutParamFn = int32_t (*)(void* effect_ref, int32_t index, int32_t time,
                                        int32_t step, uint32_t scale, ParamRecord* param);
using HostCheckinParamFn = int32_t (*)(void* effect_ref, ParamRecord* param);
using HostAddParamFn = int32_t (*)(void* effect_ref, int32_t index, ParamRecord* param);
using HostRegisterUIFn = int32_t (*)(void* effect_ref, const UIRegistration* reg);
using HostLoadStringsFn = int32_t (*)(void** table_ref, int32_t id);
using HostGetStringFn = const char* (*)(void* table, int32_t index, int32_t a, int32_t b);
using HostDisposeStringsFn = int32_t (*)(void** table_ref);

using AcquireSuiteFn = int32_t (*)(const char* name, int32_t version, const void** table);
using ReleaseSuiteFn = int32_t (*)(const char* name, int32_t version);

// ---------------------------------------------------------------- utility table

struct UtilityTable {
    // Every slot is one 8-byte pointer, so an offset divided by 8 is the slot number: eight
    // reserved slots put copy at 64, and two functions and ten more reserved slots put new_handle
    // at 160. Changing the length of a reserved array shifts everything after it.
    void* reserved0[8];
    HostCopyFn copy;  // 64
    HostFillFn fill;  // 72
    void* reserved1[10];
    // May give back null, or a handle whose inner reference is null; global set-up treats both as
    // out of memory.
    HostNewHandleFn new_handle;  // 160
    void* reserved2[2];
    HostDisposeHandleFn dispose_handle;  // 184
    HostGetCallbackFn get_callback;      // 192
    void* reserved3[10];
    HostLogFn log;  // 280
    void* reserved4[5];
    // Being variadic, it cannot check its arguments against the format. Formats that come from the
    // host's string table therefore go through CheckedFormat first. Dispatch refuses a command
    // when this pointer or strcpy is null, so the command functions use both without a further
    // test.
    HostSprintfFn sprintf;  // 328
    HostStrcpyFn strcpy;    // 336
};

struct SuiteBroker {
    // A suite is acquired and released by name and version. The release does not take the table
    // pointer, so the caller has to repeat the same pair.
    AcquireSuiteFn acquire;  // 0
    ReleaseSuiteFn release;  // 8
};

// ---------------------------------------------------------------- per-call records

struct InRecord {
    // The function pointers the effect calls come first, the per-call values after them. Fields
    // pinned here are read at fixed offsets in memory the host owns, so nothing may be inserted,
    // only reserved bytes renamed.
    HostCheckoutParamFn checkout_param;  // 0
    HostCheckinParamFn checkin_param;    // 8
    HostAddParamFn add_param;            // 16
    void* reserved0[2];
    HostRegisterUIFn register_ui;  // 40
    void* reserved1[6];
    HostLoadStringsFn load_strings;        // 96
    HostGetStringFn get_string;            // 104
    HostDisposeStringsFn dispose_strings;  // 112
    void* reserved2[7];
    UtilityTable* utils;  // 176
    // Passed as the first argument to most host functions; the effect treats it as opaque.
    void* effect_ref;     // 184
    int32_t quality;      // 192
    uint8_t reserved3[28];
    int32_t current_time;  // 224
    int32_t time_step;     // 228
    uint8_t reserved4[8];
    uint32_t time_scale;  // 240
    uint8_t reserved5[8];
    int32_t width;   // 252
    int32_t height;  // 256
    uint8_t reserved6[24];
    // The render scale as a fraction for each axis. The numerator is signed and the denominator
    // unsigned, so dividing them directly converts the numerator: -1 / 2u is 2147483647. Convert
    // both to a wider signed type or to double first, and test for a denominator of 0.
    int32_t scale_x_num;   // 284
    uint32_t scale_x_den;  // 288
    int32_t scale_y_num;   // 292
    uint32_t scale_y_den;  // 296
    uint8_t reserved7[12];
    // Refers to a block that holds a single pointer, the string table's reference. Global set-up
    // stores the same handle here and in OutRecord, and global set-down clears both.
    Handle global_data;  // 312
    uint8_t reserved8[64];
    SuiteBroker* broker;  // 384
};

constexpr size_t kMessageCapacity = 256;  // bytes the host gives the message, with its zero

struct OutRecord {
    // The packed version word. Version 1.6 with build 1 is (1 << 19) | (6 << 15) | 1 = 0x000B0001.
    uint32_t version;  // 0
    uint8_t reserved0[36];
    Handle global_data;  // 40
    int32_t num_params;  // 48
    uint8_t reserved1[44];
    // Set-up adds its bits with |= and so keeps whatever bits the host had already set.
    uint32_t flags;                   // 96
    // Holds 255 characters and the terminating zero. The field ends at offset 356, and a longer
    // text would run into the reserved bytes and then into flags2 at 400.
    char message[kMessageCapacity];  // 100
    uint8_t reserved2[44];
    uint32_t flags2;  // 400
    uint8_t reserved3[4];
};

// ---------------------------------------------------------------- smart render

struct LayerRequest {
    Rect rect;      // 0
    int32_t field;  // 16
    uint8_t passed_on[24];
};

struct PreRenderInput {
    // As the first member it shares the address of the whole record, 44 of its 64 bytes.
    LayerRequest request;  // the host's request begins the record
    uint8_t reserved[20];
};

struct PreRenderOutput {
    Rect result_rect;      // 0
    Rect max_result_rect;  // 16
    uint8_t solid;         // 32
    // Keeps flags on an even offset, 34, where an int16_t needs no padding from the compiler.
    uint8_t reserved0;
    int16_t flags;  // 34
    uint8_t reserved1[4];
};

struct LayerCheckoutInfo {
    uint8_t reserved0[40];
    uint8_t solid;  // 40
    uint8_t reserved1[7];
};

using HostCheckoutLayerFn = int32_t (*)(void* effect_ref, int32_t layer, int32_t id,
                                        const LayerRequest* request, int32_t time, int32_t step,
                                        uint32_t scale, LayerCheckoutInfo* info);

struct PreRenderCallbacks {
    HostCheckoutLayerFn checkout_layer;  // slot 0
    void* reserved[3];
};

// What the entry point's extra argument points at for the pre-render command. Dispatch answers
// ErrHostService when it is null, but does not look at the three pointers inside.
struct PreRenderArgs {
    PreRenderInput* input;          // 0
    PreRenderOutput* output;        // 8
    PreRenderCallbacks* callbacks;  // 16
};

using HostCheckoutLayerPixelsFn = int32_t (*)(void* effect_ref, int32_t id, EffectWorld** world);
using HostCheckoutOutputFn = int32_t (*)(void* effect_ref, EffectWorld** world);

struct SmartRenderCallbacks {
    HostCheckoutLayerPixelsFn checkout_layer_pixels;  // slot 0
    void* reserved0;
    // The reserved pointer before it keeps this in slot 2, at offset 2 * 8 = 16.
    HostCheckoutOutputFn checkout_output;  // slot 2
    void* reserved1;
};

// The extra argument of the render command. Its callbacks differ from those of pre-render in type
// and slots, so the two records are not interchangeable.
struct SmartRenderArgs {
    void* reserved0;
    SmartRenderCallbacks* callbacks;  // 8
};

// ---------------------------------------------------------------- channels

struct ChannelHandle {
    uint8_t host_reserved[64];
};

struct ChannelInfo {
    uint8_t host_reserved[68];
    uint32_t data_type;  // 68
    uint8_t reserved[4];
};

struct ChannelBlock {
    uint8_t host_reserved[64];
    int32_t width;       // 64
    int32_t height;      // 68
    int32_t dimension;   // 72
    // The distance between rows in bytes, not in values. A row may carry padding: 5 pixels of 2
    // floats with one spare float take 44 bytes, not 40. Step from row to row with a byte pointer.
    int32_t row_bytes;   // 76
    uint32_t data_type;  // 80
    // Twelve bytes bring the pointer after them to offset 96, a multiple of 8.
    uint8_t reserved[12];
    void* first_value;  // 96
};

// ---------------------------------------------------------------- events

struct EventRecord;
using HostCompToLayerFn = int32_t (*)(void* refcon, Handle context, int32_t time, uint32_t scale,
                                      FixedPoint* point);
using HostFrameToSourceFn = int32_t (*)(void* refcon, Handle context, FixedPoint* point);

struct EventRecord {
    // A double reference: *context is the address of an EventWindowInfo, whose window_type tells
    // which window the event came from. Both levels are pointers and have to be followed in turn.
    Handle context;     // 0: *context points at a host record, window type at 4
    int32_t type;       // 8
    uint8_t reserved0[8];
    int32_t x;          // 20
    int32_t y;          // 24
    uint8_t reserved1[12];
    uint8_t answer[32];  // 40
    uint8_t answer_flag;  // 72
    uint8_t reserved2[55];
    void* refcon;  // 128
    uint8_t reserved3[8];
    // Like frame_to_source, takes the point by a pointer that is not const and has no other output
    // for coordinates, so a caller that still needs the original point must keep a copy.
    HostCompToLayerFn comp_to_layer;  // 144
    uint8_t reserved4[24];
    HostFrameToSourceFn frame_to_source;  // 176
    uint8_t reserved5[20];
    int32_t answer_flags;  // 204
};

struct EventWindowInfo {
    int32_t reserved;
    int32_t window_type;  // 4
};

// ---------------------------------------------------------------- suites

constexpr const char* kWorldSuite = "PF World Suite";
// This suite is asked for in version 2, while kSuiteVersion1 below holds the number 1; name and
// version go to the broker together.
constexpr int32_t kWorldSuiteVersion = 2;
constexpr const char* kChannelSuite = "PF KV Channel Suite";
constexpr const char* kAdvAppSuite = "PF KV Adv App Suite";
constexpr const char* kIterate8Suite = "PF Iterate8 Suite";
// Written with a small "i", unlike the 8-bit suite's name. Suite names are runtime strings, so a
// tidied spelling would still compile.
constexpr const char* kIterateFloatSuite = "PF iterateFloat Suite";
constexpr const char* kSampling8Suite = "PF Sampling8 Suite";
constexpr const char* kSamplingFloatSuite = "PF SamplingFloat Suite";
constexpr int32_t kSuiteVersion1 = 1;

struct WorldSuite {
    // The caller owns the EffectWorld record and passes its address; the pixels behind it are the
    // host's to allocate and to free through dispose_world.
    int32_t (*new_world)(void* effect_ref, int32_t width, int32_t height, uint8_t clear,
                         uint32_t format, EffectWorld* world);                      // 0
    int32_t (*dispose_world)(void* effect_ref, EffectWorld* world);               // 1
    int32_t (*get_world_pixel_format)(const EffectWorld* world, uint32_t* format);  // 2
};

struct ChannelSuite {
    int32_t (*count_channels)(void* effect_ref, int32_t layer, int32_t* count);  // 0
    // Holds slot 1, so that find_channel_by_type stays in slot 2 at offset 16.
    void* reserved1;
    int32_t (*find_channel_by_type)(void* effect_ref, int32_t layer, uint32_t type,
                                    uint8_t* found, ChannelHandle* handle,
                                    ChannelInfo* info);  // 2
    // Each successful checkout is to be paired with checkin_channel on the same handle and block
    // before the effect's call returns.
    int32_t (*checkout_channel)(void* effect_ref, ChannelHandle* handle, int32_t time,
                                int32_t step, uint32_t scale, uint32_t data_type,
                                ChannelBlock* block);  // 3
    int32_t (*checkin_channel)(void* effect_ref, ChannelHandle* handle,
                               ChannelBlock* block);  // 4
};

struct AdvAppSuite {
    // Six unused slots put show_info_text in slot 6, at offset 48.
    void* reserved[6];
    int32_t (*show_info_text)(const char* line1, const char* line2);  // 6
};

// The request handed to SampleAt: only the source world is named.
struct SampleRequest {
    uint8_t reserved0[16];
    EffectWorld* source;  // 16
    uint8_t reserved1[40];
};

using Sample8Fn = int32_t (*)(void* effect_ref, Fixed x, Fixed y, const SampleRequest* request,
                              Pixel8* out);
using SampleFFn = int32_t (*)(void* effect_ref, Fixed x, Fixed y, const SampleRequest* request,
                              PixelF* out);

struct Sampling8Suite {
    // Both sampling suites keep their function in slot 1 and differ only in the pixel type it
    // writes, 4 bytes or 16. The table must therefore match the suite name that was acquired.
    void* reserved0;
    Sample8Fn sample_at;  // 1
};
struct SamplingFloatSuite {
    void* reserved0;
    SampleFFn sample_at;  // 1
};

using Pixel8Fn = int32_t (*)(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out);
using PixelFFn = int32_t (*)(void* refcon, int32_t x, int32_t y, PixelF* in, PixelF* out);

struct Iterate8Suite {
    // The refcon comes back to fn as an untyped pointer, so the caller and its row function must
    // agree on the type behind it.
    int32_t (*iterate_area)(InRecord* in, int32_t progress_base, int32_t progress_final,
                            EffectWorld* src, const Rect* area, void* refcon, Pixel8Fn fn,
                            EffectWorld* dst);  // 0
};
struct IterateFloatSuite {
    int32_t (*iterate_area)(InRecord* in, int32_t progress_base, int32_t progress_final,
                            EffectWorld* src, const Rect* area, void* refcon, PixelFFn fn,
                            EffectWorld* dst);  // 0
};

// ---------------------------------------------------------------- entry point

using EffectMainFn = int32_t (*)(int32_t command, InRecord* in, OutRecord* out,
                                 ParamRecord** params, EffectWorld* output, void* extra);

// ---------------------------------------------------------------- layout pins

#define KV_AT(T, f, off) static_assert(offsetof(T, f) == (off), #T "." #f)

// The pins check positions, not types. Two function pointers with swapped declarations would pass
// if their names stayed at the same offsets, so compare the signatures by hand when editing a
// table.
KV_AT(InRecord, checkout_param, 0);
KV_AT(InRecord, checkin_param, 8);
KV_AT(InRecord, add_param, 16);
KV_AT(InRecord, register_ui, 40);
KV_AT(InRecord, load_strings, 96);
KV_AT(InRecord, get_string, 104);
KV_AT(InRecord, dispose_strings, 112);
KV_AT(InRecord, utils, 176);
KV_AT(InRecord, effect_ref, 184);
KV_AT(InRecord, quality, 192);
KV_AT(InRecord, current_time, 224);
KV_AT(InRecord, time_step, 228);
KV_AT(InRecord, time_scale, 240);
KV_AT(InRecord, width, 252);
KV_AT(InRecord, height, 256);
KV_AT(InRecord, scale_x_num, 284);
KV_AT(InRecord, scale_x_den, 288);
KV_AT(InRecord, scale_y_num, 292);
KV_AT(InRecord, scale_y_den, 296);
KV_AT(InRecord, global_data, 312);
KV_AT(InRecord, broker, 384);
// The size pin catches what the offsets cannot: bytes added or lost after the last pinned field.
static_assert(sizeof(InRecord) == 392);

KV_AT(UtilityTable, copy, 64);
KV_AT(UtilityTable, fill, 72);
KV_AT(UtilityTable, new_handle, 160);
KV_AT(UtilityTable, dispose_handle, 184);
KV_AT(UtilityTable, get_callback, 192);
KV_AT(UtilityTable, log, 280);
KV_AT(UtilityTable, sprintf, 328);
KV_AT(UtilityTable, strcpy, 336);
KV_AT(SuiteBroker, acquire, 0);
KV_AT(SuiteBroker, release, 8);

KV_AT(OutRecord, version, 0);
KV_AT(OutRecord, global_data, 40);
KV_AT(OutRecord, num_params, 48);
KV_AT(OutRecord, flags, 96);
KV_AT(OutRecord, message, 100);
KV_AT(OutRecord, flags2, 400);

KV_AT(StringEntry, text, 0);
// The size is the stride of the entry array: entry n starts n * 32 bytes in, and a different size
// would misplace every entry but the first.
static_assert(sizeof(StringEntry) == 32);
KV_AT(StringTableDesc, tag, 0);
KV_AT(StringTableDesc, count, 8);
KV_AT(StringTableDesc, entries, 16);
KV_AT(StringTableDesc, zero, 24);
static_assert(sizeof(StringTableDesc) == 32);

KV_AT(ParamRecord, type, 12);
KV_AT(ParamRecord, name, 16);
KV_AT(ParamRecord, flags, 48);
KV_AT(ParamRecord, value, 56);
KV_AT(ParamRecord, valid_min, 104);
KV_AT(ParamRecord, valid_max, 108);
KV_AT(ParamRecord, slider_min, 112);
KV_AT(ParamRecord, slider_max, 116);
KV_AT(ParamRecord, default_value, 120);
KV_AT(ParamRecord, precision, 124);
KV_AT(ParamRecord, display_flags, 126);
static_assert(sizeof(ParamRecord) == 176);
static_assert(sizeof(UIRegistration) == 44);

KV_AT(EffectWorld, width, 36);
KV_AT(EffectWorld, height, 40);
KV_AT(EffectWorld, extent, 44);
KV_AT(EffectWorld, origin_x, 104);
KV_AT(EffectWorld, origin_y, 108);
static_assert(sizeof(EffectWorld) == 120);
// The pixel sizes are the steps of pointer arithmetic along a row, so any padding here would shift
// each pixel after the first.
static_assert(sizeof(Rect) == 16 && sizeof(Pixel8) == 4 && sizeof(PixelF) == 16);

KV_AT(LayerRequest, rect, 0);
KV_AT(LayerRequest, field, 16);
static_assert(sizeof(LayerRequest) == 44);
KV_AT(PreRenderInput, request, 0);
KV_AT(PreRenderOutput, result_rect, 0);
KV_AT(PreRenderOutput, max_result_rect, 16);
KV_AT(PreRenderOutput, solid, 32);
KV_AT(PreRenderOutput, flags, 34);
KV_AT(LayerCheckoutInfo, solid, 40);
KV_AT(PreRenderArgs, input, 0);
KV_AT(PreRenderArgs, output, 8);
KV_AT(PreRenderArgs, callbacks, 16);
KV_AT(PreRenderCallbacks, checkout_layer, 0);
KV_AT(SmartRenderArgs, callbacks, 8);
KV_AT(SmartRenderCallbacks, checkout_layer_pixels, 0);
KV_AT(SmartRenderCallbacks, checkout_output, 16);

// Callers create these records themselves and hand over their addresses, so a record smaller than
// the host expects would let it write past the end.
static_assert(sizeof(ChannelHandle) == 64);
KV_AT(ChannelInfo, data_type, 68);
static_assert(sizeof(ChannelInfo) == 76);
KV_AT(ChannelBlock, width, 64);
KV_AT(ChannelBlock, height, 68);
KV_AT(ChannelBlock, dimension, 72);
KV_AT(ChannelBlock, row_bytes, 76);
KV_AT(ChannelBlock, data_type, 80);
KV_AT(ChannelBlock, first_value, 96);
static_assert(sizeof(ChannelBlock) == 104);

KV_AT(EventRecord, context, 0);
KV_AT(EventRecord, type, 8);
KV_AT(EventRecord, x, 20);
KV_AT(EventRecord, y, 24);
KV_AT(EventRecord, answer, 40);
KV_AT(EventRecord, answer_flag, 72);
KV_AT(EventRecord, refcon, 128);
KV_AT(EventRecord, comp_to_layer, 144);
KV_AT(EventRecord, frame_to_source, 176);
KV_AT(EventRecord, answer_flags, 204);
static_assert(sizeof(EventRecord) == 208);
KV_AT(EventWindowInfo, window_type, 4);

// For the suite tables an offset is the slot number times 8, as in slot 2 at 16 for
// get_world_pixel_format.
KV_AT(WorldSuite, new_world, 0);
KV_AT(WorldSuite, dispose_world, 8);
KV_AT(WorldSuite, get_world_pixel_format, 16);
KV_AT(ChannelSuite, count_channels, 0);
KV_AT(ChannelSuite, find_channel_by_type, 16);
KV_AT(ChannelSuite, checkout_channel, 24);
KV_AT(ChannelSuite, checkin_channel, 32);
KV_AT(AdvAppSuite, show_info_text, 48);
KV_AT(Sampling8Suite, sample_at, 8);
KV_AT(SamplingFloatSuite, sample_at, 8);
KV_AT(Iterate8Suite, iterate_area, 0);
KV_AT(IterateFloatSuite, iterate_area, 0);
KV_AT(SampleRequest, source, 16);

#undef KV_AT

}  // namespace kv
