// The channel suite: the depth at the render scale, overrides, channels
// found by type, times served, unknown ones refused.
#include <gtest/gtest.h>

#include "tests/kvhost/services.h"

using namespace services;

namespace {

// ---------------------------------------------------------------- channels

// A depth channel of 6 x 4 whose first value at (x, y) is 100 y + x and
// whose second (dimension 2) is its negative; three floats of row padding.
kvhost::Channel Depth6x4() {
    kvhost::Channel c;
    c.width = 6;
    c.height = 4;
    c.dimension = 2;
    // Twelve floats of values and three of padding make 15 floats, or 60 bytes, a row.
    c.row_bytes = (6 * 2 + 3) * 4;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            c.values.push_back(float(100 * y + x));
            c.values.push_back(-float(100 * y + x));
        }
        // The padding reads -1000, -1001, -1002, values no pixel holds, so a block read with the
        // wrong stride shows up.
        for (int p = 0; p < 3; ++p) c.values.push_back(-1000.f - float(p));
    }
    return c;
}

struct ChannelCase {
    const char* name;
    // Numerator and denominator across, then down: {1, 4, 1, 1} makes 6 x 4 into 1 x 4.
    kvhost::RenderScale scale;
    // The channel's own block size; where one is empty, that side comes from the scale alone.
    std::optional<int> bw, bh;
    int want_w, want_h;
    // At half scale, block pixel (0, 0) takes source (1, 1), so its first value is 101. Past the
    // layer's edge the last column or row repeats: a width of 7 reads column 5 twice.
    std::vector<int> src_x, src_y;  // the source column and row of each block pixel
    // True only where the scale is full and the width is the layer's: fewer rows can share the
    // same memory, but a narrower row changes row_bytes and needs a copy.
    bool in_place;  // the layer's own values handed out, not a copy
};

TEST_F(Services, ChannelCheckoutServesTheRenderScaleAndOverrides) {
    const ChannelCase cases[] = {
        {"full", {}, {}, {}, 6, 4, {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3}, true},
        {"half", {1, 2, 1, 2}, {}, {}, 3, 2, {1, 3, 5}, {1, 3}, false},
        {"quarter across", {1, 4, 1, 1}, {}, {}, 1, 4, {3}, {0, 1, 2, 3}, false},
        {"narrow and short block", {}, 4, 1, 4, 1, {0, 1, 2, 3}, {0}, false},
        {"short block", {}, {}, 2, 6, 2, {0, 1, 2, 3, 4, 5}, {0, 1}, true},
        {"wide and tall block", {}, 7, 5, 7, 5, {0, 1, 2, 3, 4, 5, 5}, {0, 1, 2, 3, 3}, false},
        {"block beyond the layer", {1, 2, 1, 2}, 5, {}, 5, 2, {1, 3, 5, 5, 5}, {1, 3}, false},
    };
    // The channel's values held by the layer, or where the caller keeps them.
    for (const bool viewed : {false, true})
    for (const ChannelCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (viewed ? ", viewed" : ""));
        kvhost::Layer layer;
        layer.image = PatternImage(6, 4, 8);
        kvhost::Channel other = Depth6x4();
        // A second channel of another type stands first, so a lookup that ignored the type would
        // pick it. Its values are equal, and only the pointer check in the in-place cases tells
        // the two apart.
        other.type = kv::FourCCHigh("NRML");
        layer.channels = {other, Depth6x4()};
        std::vector<float> kept;
        if (viewed) {
            // The values move to the caller's vector and the channel is left with a view of it.
            // The vector must stay alive and unresized until the block is checked in.
            kept = std::move(layer.channels[1].values);
            layer.channels[1].values = {};
            layer.channels[1].view = kept;
        }
        // Taken after the move, because this is the address an in-place block has to start at.
        const float* values = viewed ? kept.data() : layer.channels[1].values.data();
        layer.channels[1].block_width = c.bw;
        layer.channels[1].block_height = c.bh;
        host->SetEventLayer(&layer, c.scale);
        Suite<kv::ChannelSuite> s(*host, kv::kChannelSuite);
        int32_t count = 0;
        ASSERT_EQ(s->count_channels(ref(), 0, &count), 0);
        EXPECT_EQ(count, 2);
        uint8_t found = 0;
        kv::ChannelHandle handle{};
        kv::ChannelInfo info{};
        ASSERT_EQ(s->find_channel_by_type(ref(), 0, kv::kChannelDepth, &found, &handle, &info), 0);
        ASSERT_EQ(found, 1);
        EXPECT_EQ(info.data_type, kv::kDataFloat4);
        kv::ChannelBlock block{};
        ASSERT_EQ(s->checkout_channel(ref(), &handle, 0, 1, 24, info.data_type, &block), 0);
        EXPECT_EQ(host->ledger().Outstanding("channel"), 1);
        EXPECT_EQ(block.width, c.want_w);
        EXPECT_EQ(block.height, c.want_h);
        EXPECT_EQ(block.dimension, 2);
        EXPECT_EQ(block.row_bytes, (c.want_w * 2 + 3) * 4);  // the padding is kept
        EXPECT_EQ(block.data_type, kv::kDataFloat4);
        ASSERT_NE(block.first_value, nullptr);
        // Checked both ways: a needless copy fails as surely as shared memory where a copy is due.
        EXPECT_EQ(block.first_value == values, c.in_place);
        for (int y = 0; y < block.height; ++y) {
            // The stride is in bytes, so the offset is added to a byte pointer before the cast to
            // float.
            const float* row = reinterpret_cast<const float*>(
                static_cast<const uint8_t*>(block.first_value) + size_t(block.row_bytes) * y);
            for (int x = 0; x < block.width; ++x) {
                const float want = float(100 * c.src_y[size_t(y)] + c.src_x[size_t(x)]);
                EXPECT_EQ(row[2 * x], want) << x << "," << y;
                EXPECT_EQ(row[2 * x + 1], -want) << x << "," << y;
            }
            // The last padding float. For a block 3 wide the values end at index 5 and this is
            // index 8, so a copy must carry the padding along too.
            EXPECT_EQ(row[2 * block.width + 2], -1002.f);
        }
        // The block goes back with the handle it was checked out under, which clears the ledger's
        // entry.
        ASSERT_EQ(s->checkin_channel(ref(), &handle, &block), 0);
        EXPECT_EQ(host->ledger().Outstanding("channel"), 0);
        EXPECT_EQ(s->checkin_channel(ref(), &handle, &block), kErrHost);  // already in
    }
    // The layers were locals of the loop body, passed by address, so the host is left without one.
    host->SetEventLayer(nullptr);
}

TEST_F(Services, ChannelSuiteFindsByTypeServesTimesAndRefusesUnknowns) {
    kvhost::Layer layer;
    layer.image = PatternImage(6, 4, 8);
    layer.channels = {Depth6x4()};
    // Sized like the base values, padding included, so the same row_bytes fits both sets.
    layer.channels[0].values_at_time[48] = std::vector<float>(layer.channels[0].values.size(), 5.f);
    Suite<kv::ChannelSuite> s(*host, kv::kChannelSuite);
    int32_t count = -1;
    EXPECT_EQ(s->count_channels(ref(), 0, &count), kErrHost);  // no layer at all
    host->SetEventLayer(&layer);
    // Starts at 1 so that the 0 expected below has to be written by the call.
    uint8_t found = 1;
    kv::ChannelHandle handle{};
    kv::ChannelInfo info{};
    // A type the layer lacks is not an error: the call succeeds and reports nothing found.
    ASSERT_EQ(s->find_channel_by_type(ref(), 0, kv::FourCCHigh("NRML"), &found, &handle, &info), 0);
    EXPECT_EQ(found, 0);
    // The layer exists but parameter 1 has no channels to search, which is refused rather than
    // reported as not found.
    EXPECT_EQ(s->find_channel_by_type(ref(), 1, kv::kChannelDepth, &found, &handle, &info), kErrHost);
    ASSERT_EQ(s->find_channel_by_type(ref(), 0, kv::kChannelDepth, &found, &handle, &info), 0);
    // Only the exact time 48 has its own values. Time 47 gets the base values, whose first is 0,
    // so the nearest time is not used.
    for (auto [time, want] : {std::pair{48, 5.f}, std::pair{0, 0.f}, std::pair{47, 0.f}}) {
        kv::ChannelBlock block{};
        ASSERT_EQ(s->checkout_channel(ref(), &handle, time, 1, 24, info.data_type, &block), 0);
        EXPECT_EQ(static_cast<const float*>(block.first_value)[0], want) << time;
        EXPECT_EQ(s->checkin_channel(ref(), &handle, &block), 0);
    }
    // A block that was never checked out is refused even with a valid handle.
    kv::ChannelBlock stranger{};
    EXPECT_EQ(s->checkin_channel(ref(), &handle, &stranger), kErrHost);
    // A zeroed handle that no lookup filled in is refused at checkout.
    kv::ChannelHandle bogus{};
    kv::ChannelBlock block{};
    EXPECT_EQ(s->checkout_channel(ref(), &bogus, 0, 1, 24, 0, &block), kErrHost);
    const char* services[] = {"ChannelSuite.CountChannels", "ChannelSuite.FindChannelByType",
                              "ChannelSuite.CheckoutChannel", "ChannelSuite.CheckinChannel"};
    host->faults().Reset();
    // Arms the first call of each service to return 48, a code distinct from kErrHost, so an
    // injected failure cannot be mistaken for a real refusal.
    for (const char* name : services) host->faults().FailNth(name, 1, 48);
    EXPECT_EQ(s->count_channels(ref(), 0, &count), 48);
    EXPECT_EQ(s->find_channel_by_type(ref(), 0, kv::kChannelDepth, &found, &handle, &info), 48);
    EXPECT_EQ(s->checkout_channel(ref(), &handle, 0, 1, 24, info.data_type, &block), 48);
    // The failed checkout left nothing to hand back.
    EXPECT_EQ(host->ledger().Outstanding("channel"), 0);
    host->faults().Reset();
    // A real checkout is needed first, so that the failing check-in has a block to take back.
    ASSERT_EQ(s->checkout_channel(ref(), &handle, 0, 1, 24, info.data_type, &block), 0);
    // Armed again because the reset dropped the earlier check-in fault before it was used.
    host->faults().FailNth("ChannelSuite.CheckinChannel", 1, 48);
    EXPECT_EQ(s->checkin_channel(ref(), &handle, &block), 48);
    // Taken back all the same: the effect cannot do more than hand it back.
    EXPECT_EQ(host->ledger().Outstanding("channel"), 0);
    host->faults().Reset();
    EXPECT_EQ(s->checkin_channel(ref(), &handle, &block), kErrHost);  // and only once
    host->SetEventLayer(nullptr);
}

}  // namespace
