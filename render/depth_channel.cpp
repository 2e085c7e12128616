// The input layer's depth channel: found, checked out for the current time,
// checked back in; when the layer has none the info area says so.
#include <cstdio>
#include <cstring>

#include "effect/strings.h"
#include "host/kvfx.h"
#include "render/blur.h"

namespace kv {

// Lends the caller a layer's depth block and takes it back. AcquireDepthChannel hands out the
// block together with the suite it came from, and ReleaseDepthChannel must then be called once for
// that pair. On its other ways out the suite has already gone back and *held stays null, so
// nothing is owed. The find and checkout steps acquire nothing themselves, which lets the click
// readout run them on a suite it holds.
constexpr int32_t kInputLayer = 0;

int32_t ShowDepthMissing(InRecord* in, OutRecord* out) {
    const AdvAppSuite* suite = nullptr;
    int32_t err = AcquireSuiteLocalizedAs(in, out, kAdvAppSuite, kSuiteVersion1, &suite);
    if (err) return err;
    // The info area's lines hold 127 characters and the zero.
    char line1[128] = "";
    char line2[128];
    const char* format = CheckedFormat(in, StrDepthNotAvailable, "");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    std::snprintf(line2, sizeof line2, format);  // checked: it asks for no arguments
#pragma GCC diagnostic pop
    // The message takes the second line, where the click readout puts its depth, and the first is
    // left blank.
    err = suite->show_info_text ? suite->show_info_text(line1, line2) : ErrHostService;
    KeepFirst(err, ReleaseSuiteLocalized(in, out, kAdvAppSuite, kSuiteVersion1));
    return err;
}

int32_t AcquireDepthChannel(InRecord* in, OutRecord* out, uint8_t* found, ChannelInfo* info,
                            ChannelHandle* handle, ChannelBlock* block,
                            const ChannelSuite** held) {
    *found = 0;
    *held = nullptr;
    // BlurWithWorlds declares these three without initializers, so they are cleared before the
    // first call that can fail.
    std::memset(handle, 0, sizeof *handle);
    std::memset(info, 0, sizeof *info);
    std::memset(block, 0, sizeof *block);

    const ChannelSuite* suite = nullptr;
    int32_t err = AcquireSuiteLocalizedAs(in, out, kChannelSuite, kSuiteVersion1, &suite);
    if (err == ErrNone) {
        int32_t count = 0;
        err = suite->count_channels ? suite->count_channels(in->effect_ref, kInputLayer, &count)
                                    : ErrHostService;
        // With a count of 0 the search is skipped and found stays 0 without an error;
        // BlurWithWorlds then copies the input through.
        if (err == ErrNone && count > 0) {
            err = FindDepthChannel(in, suite, found, handle, info);
            if (err == ErrNone && *found) {
                // A failed checkout returns with *found still set, so callers must test the error
                // before found.
                err = CheckoutDepthBlock(in, suite, handle, *info, block);
                // A checked-out block keeps its suite until it is checked in.
                if (err == ErrNone) *held = suite;
                else KeepFirst(err, ReleaseSuiteLocalized(in, out, kChannelSuite, kSuiteVersion1));
                return err;
            }
        }
        // No depth here (or a failing query): give the suite back, then say so.
        KeepFirst(err, ReleaseSuiteLocalized(in, out, kChannelSuite, kSuiteVersion1));
    }
    const int32_t shown = ShowDepthMissing(in, out);
    // An earlier error outranks one from showing the message, but a failed message alone still
    // fails the call.
    return err ? err : shown;
}

int32_t FindDepthChannel(InRecord* in, const ChannelSuite* suite, uint8_t* found,
                         ChannelHandle* handle, ChannelInfo* info) {
    return suite->find_channel_by_type
               ? suite->find_channel_by_type(in->effect_ref, kInputLayer, kChannelDepth, found,
                                             handle, info)
               : ErrHostService;
}

int32_t CheckoutDepthBlock(InRecord* in, const ChannelSuite* suite, ChannelHandle* handle,
                           const ChannelInfo& info, ChannelBlock* block) {
    // The block is requested in the channel's own type, so it need not hold floats; readers test
    // HoldsFloatDepth first.
    return suite->checkout_channel
               ? suite->checkout_channel(in->effect_ref, handle, in->current_time, in->time_step,
                                         in->time_scale, info.data_type, block)
               : ErrHostService;
}

int32_t ReleaseDepthChannel(InRecord* in, OutRecord* out, const ChannelSuite* held,
                            ChannelHandle* handle, ChannelBlock* block) {
    // Needs the non-null suite from a successful checkout. Check-in comes first because it is
    // called through that suite, which is released even when check-in fails.
    int32_t err = held->checkin_channel ? held->checkin_channel(in->effect_ref, handle, block)
                                        : ErrHostService;
    KeepFirst(err, ReleaseSuiteLocalized(in, out, kChannelSuite, kSuiteVersion1));
    return err;
}

}  // namespace kv
