// The click readout: where a click in the composition or layer window lands
// on the layer, and the depth stored there, shown in the host's info area.
#include "readout/readout.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "effect/strings.h"
#include "host/kvfx.h"
#include "render/blur.h"

namespace kv {
namespace {

// What the info area holds per line: 127 characters and a terminating zero.
constexpr size_t kLineBytes = 128;

// Depths beyond these are shown as infinities.
constexpr double kInfinityThreshold = 10000000.0;

// A click in window pixels as a Fixed value. The host can click anywhere in
// the int32 range; the product is taken in 64 bits and clamped, so the far
// ends land on the edges of the Fixed range instead of wrapping.
Fixed ClickToFixed(int32_t v) {
    const int64_t f = int64_t(v) * 65536;
    if (f < INT32_MIN) return INT32_MIN;
    if (f > INT32_MAX) return INT32_MAX;
    return Fixed(f);
}

// A layer position scaled to the depth block, in double precision; true with
// the position truncated toward zero when it lies inside [0, size). The range
// test is done on the double, so a value beyond int32 (or a NaN from a
// nonsense scale) is never converted into a position that looks valid; a
// block with no rows (one row at half resolution) holds no position, also
// not the 0 that a value just below it truncates to.
bool BlockPosition(int32_t num, uint32_t den, int32_t layer_pos, int32_t size, int32_t* pos) {
    const double d = double(num) / double(den) * double(layer_pos);
    if (size <= 0 || !(d > -1.0 && d < double(size))) return false;
    *pos = TruncToInt32(d);
    return true;
}

// The depth at block pixel (px, py), addressed as the row kernels address
// it. False when the block holds no float values.
bool ReadDepth(const ChannelBlock& block, int32_t px, int32_t py, float* v) {
    if (!HoldsFloatDepth(block)) return false;
    std::memcpy(v, DepthValueAt(block, px, py), sizeof *v);
    return true;
}

// Line 2 for a depth, or text 10 when there is none. Every text may come
// translated, so each is checked before it is used as a format.
void FormatDepthLine(const InRecord* in, bool have_depth, double v, char* line) {
    int32_t index = StrDepthNotAvailable;
    if (have_depth) {
        if (v < -kInfinityThreshold) index = StrMinusInfinity;
        else if (v > kInfinityThreshold) index = StrPlusInfinity;
        else index = StrDepthValue;  // also NaN, which compares false to both
    }
    // The infinities are formatted like the depth, with v they do not use;
    // "not available" takes no value at all.
    const char* signature = index == StrDepthNotAvailable ? "" : "f";
    std::snprintf(line, kLineBytes, CheckedFormat(in, index, signature), v);
}

}  // namespace

int32_t HandleEvent(InRecord* in, OutRecord* out, EventRecord* event) {
    if (!in || !event || event->type != kEventClick) return ErrNone;
    if (!event->context || !*event->context) return ErrNone;
    const auto* window = static_cast<const EventWindowInfo*>(*event->context);
    if (window->window_type == kWindowComp || window->window_type == kWindowLayer)
        (void)ShowDepthAtClick(in, out, event);  // nothing of it reaches the host
    return ErrNone;
}

int32_t ShowDepthAtClick(InRecord* in, OutRecord* out, EventRecord* event) {
    if (!in || !event || !event->context || !*event->context) return ErrHostService;
    int32_t err = ErrNone;
    char line1[kLineBytes] = {};
    char line2[kLineBytes] = {};
    const int32_t window_type = static_cast<const EventWindowInfo*>(*event->context)->window_type;

    // Window pixels to source pixels, and in the composition window on to
    // layer pixels. Without the conversions there is no layer position.
    FixedPoint point = {ClickToFixed(event->x), ClickToFixed(event->y)};
    if (!event->frame_to_source || (window_type == kWindowComp && !event->comp_to_layer))
        err = ErrHostService;
    if (!err) err = event->frame_to_source(event->refcon, event->context, &point);
    if (!err && window_type == kWindowComp)
        err = event->comp_to_layer(event->refcon, event->context, in->current_time,
                                   in->time_scale, &point);

    const ChannelSuite* cs = nullptr;
    if (!err) {
        // Whole parts round toward minus infinity: -0.5 is pixel -1.
        const int32_t lx = point.x >> 16;
        const int32_t ly = point.y >> 16;
        std::snprintf(line1, sizeof line1, CheckedFormat(in, StrLayerCoordinates, "dd"), lx, ly);
        err = AcquireSuiteLocalizedAs(in, out, kChannelSuite, kSuiteVersion1, &cs);

        if (!err) {
            uint8_t found = 0;
            ChannelHandle handle{};
            ChannelInfo info{};
            // A suite that could not give the block back is not asked for it.
            err = cs->find_channel_by_type && cs->checkout_channel && cs->checkin_channel
                      ? FindDepthChannel(in, cs, &found, &handle, &info)
                      : ErrHostService;
            if (err || !found) {
                FormatDepthLine(in, false, 0.0, line2);
            } else {
                ChannelBlock block{};
                err = CheckoutDepthBlock(in, cs, &handle, info, &block);
                if (!err) {
                    int32_t px = 0, py = 0;
                    float v = 0.0f;
                    const bool have =
                        BlockPosition(in->scale_x_num, in->scale_x_den, lx, block.width, &px) &&
                        BlockPosition(in->scale_y_num, in->scale_y_den, ly, block.height, &py) &&
                        ReadDepth(block, px, py, &v);
                    FormatDepthLine(in, have, double(v), line2);
                    KeepFirst(err, cs->checkin_channel(in->effect_ref, &handle, &block));
                }
            }
            KeepFirst(err, ReleaseSuiteLocalized(in, out, kChannelSuite, kSuiteVersion1));
        }
    }

    // Any failure so far means nothing is shown.
    if (!err) {
        const AdvAppSuite* app = nullptr;
        err = AcquireSuiteLocalizedAs(in, out, kAdvAppSuite, kSuiteVersion1, &app);
        if (!err) {
            err = app->show_info_text ? app->show_info_text(line1, line2) : ErrHostService;
            KeepFirst(err, ReleaseSuiteLocalized(in, out, kAdvAppSuite, kSuiteVersion1));
        }
    }

    event->answer_flags = 0;
    event->answer_flag = 0;
    std::memset(event->answer, 0, sizeof event->answer);
    return err;
}

}  // namespace kv
