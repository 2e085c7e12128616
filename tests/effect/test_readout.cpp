// The click readout through kvhost: where a click lands on the layer and
// the depth shown for it, and every way the readout must stay quiet.
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "effect/params.h"
#include "tests/support/fixture.h"

using namespace testing_kv;
using kvhost::Channel;
using kvhost::ClickRequest;
using kvhost::ClickResult;
using kvhost::Layer;
using kvhost::LayerInComp;
using kvhost::RenderScale;
using kvhost::WindowView;

namespace {

constexpr int kW = 8, kH = 6;
const char* const kNA = "Depth not available";

// A depth channel of kW x kH whose value at (x, y) is 1000 + 10 * (x >> shift) + (y >> shift),
// so every shift-sized square holds one value (a block made at 1/2^shift shows
// the same value whichever of the square's pixels the host picks). Second
// values of a pixel and row padding hold -1.
Channel DepthChannel(int dimension = 1, int pad_floats = 0, int shift = 0) {
    Channel c;
    c.width = kW;
    c.height = kH;
    c.dimension = dimension;
    const int row = kW * dimension + pad_floats;
    c.row_bytes = row * 4;
    c.values.assign(size_t(row * kH), -1.0f);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            c.values[size_t(y * row + x * dimension)] =
                float(1000 + 10 * (x >> shift) + (y >> shift));
    return c;
}

bool AnswerCleared(const kv::EventRecord& e) {
    static const uint8_t zero[sizeof e.answer] = {};
    return e.answer_flags == 0 && e.answer_flag == 0 &&
           std::memcmp(e.answer, zero, sizeof zero) == 0;
}

class Readout : public EffectTest {
protected:
    void UseLayer(std::vector<Channel> channels, RenderScale scale = {}) {
        layer_.image = PatternImage(kW, kH, 32);
        layer_.channels = std::move(channels);
        host->SetEventLayer(&layer_, scale);
    }
    // A click the effect must answer: delivered, 0 returned, answer fields
    // cleared, everything given back.
    ClickResult Answered(const ClickRequest& r) {
        const std::string held = host->ledger().Unbalanced();  // the global data, the strings
        ClickResult res = host->Click(r);
        EXPECT_TRUE(res.delivered);
        EXPECT_EQ(res.code, 0);
        EXPECT_TRUE(AnswerCleared(res.event));
        EXPECT_EQ(host->ledger().Unbalanced(), held);
        return res;
    }
    void ExpectLines(const std::string& l1, const std::string& l2) {
        EXPECT_EQ(host->info_updates(), 1);
        EXPECT_EQ(host->info_text()[0], l1);
        EXPECT_EQ(host->info_text()[1], l2);
    }
    Layer layer_;
};

// ---------------------------------------------------------------- the depth shown

struct DepthCase {
    float depth;
    const char* line2;
};

TEST_F(Readout, DepthTextsAndThresholds) {
    const DepthCase cases[] = {
        {123.456f, "Depth 123.46"},
        {20000000.f, "Plus Infinity"},
        {-20000000.f, "Minus Infinity"},
        {10000000.f, "Depth 10000000.00"},
        {-10000000.f, "Depth -10000000.00"},
        {10000001.f, "Plus Infinity"},
        {std::numeric_limits<float>::infinity(), "Plus Infinity"},
        {std::numeric_limits<float>::quiet_NaN(), "Depth nan"},  // glibc's %.2f of NaN
        {0.f, "Depth 0.00"},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.line2);
        Channel ch = DepthChannel();
        ch.values[size_t(1 * kW + 2)] = c.depth;
        UseLayer({ch});
        const int before = host->info_updates();
        Answered({kv::kWindowLayer, 2, 1});
        EXPECT_EQ(host->info_updates(), before + 1);
        EXPECT_EQ(host->info_text()[0], "Layer Coordinates: 2, 1");
        EXPECT_EQ(host->info_text()[1], c.line2);
    }
}

TEST_F(Readout, WithoutDepthChannelShowsNotAvailable) {
    Channel normals = DepthChannel();
    normals.type = kv::FourCCHigh("NRML");
    const std::vector<Channel> layers[] = {{}, {normals}};
    for (const auto& channels : layers) {
        SCOPED_TRACE(channels.size());
        UseLayer(channels);
        const int before = host->info_updates();
        Answered({kv::kWindowLayer, 3, 4});
        EXPECT_EQ(host->info_updates(), before + 1);
        EXPECT_EQ(host->info_text()[0], "Layer Coordinates: 3, 4");
        EXPECT_EQ(host->info_text()[1], kNA);
    }
}

// A layer of one row at half resolution: its depth block has no rows, and
// a click just above the layer (-1 at half is -0.5, which truncates to row 0)
// finds no depth there to read.
TEST_F(Readout, ABlockWithoutRowsHoldsNoDepth) {
    Channel c;
    c.width = kW;
    c.height = 1;
    c.row_bytes = kW * 4;
    c.values.assign(kW, 1000.0f);
    layer_.image = PatternImage(kW, 1, 32);
    layer_.channels = {c};
    host->SetEventLayer(&layer_, RenderScale{1, 2, 1, 2});
    Answered({1, 0, -1});
    ExpectLines("Layer Coordinates: 0, -1", kNA);
}

// ---------------------------------------------------------------- where a click lands

struct LandCase {
    const char* name;
    int window;
    int32_t x, y;
    const char* line1;
    const char* line2;
    RenderScale scale{};
    int shift = 0;  // log2 of the scale's denominator, for the channel's squares
    WindowView view{};
    LayerInComp comp{};
    int dimension = 1;
    int pad_floats = 0;
    uint32_t data_type = kv::kDataFloat4;
    std::optional<int> block_width{};
};

void PrintTo(const LandCase& c, std::ostream* os) { *os << c.name; }

class Lands : public Readout, public ::testing::WithParamInterface<LandCase> {};

TEST_P(Lands, LineOneAndTwo) {
    const LandCase& c = GetParam();
    Channel ch = DepthChannel(c.dimension, c.pad_floats, c.shift);
    ch.data_type = c.data_type;
    ch.block_width = c.block_width;
    UseLayer({ch}, c.scale);
    host->SetWindowView(c.view.zoom, c.view.scroll_x, c.view.scroll_y);
    host->SetLayerInComp(c.comp.pos_x, c.comp.pos_y, c.comp.scale);
    Answered({c.window, c.x, c.y});
    ExpectLines(c.line1, c.line2);
}

const RenderScale kHalf{1, 2, 1, 2};

INSTANTIATE_TEST_SUITE_P(
    Click, Lands,
    ::testing::Values(
        LandCase{.name = "layer", .window = 1, .x = 3, .y = 2,
                 .line1 = "Layer Coordinates: 3, 2", .line2 = "Depth 1032.00"},
        LandCase{.name = "last_pixel", .window = 1, .x = 7, .y = 5,
                 .line1 = "Layer Coordinates: 7, 5", .line2 = "Depth 1075.00"},
        LandCase{.name = "right_of_block", .window = 1, .x = 8, .y = 0,
                 .line1 = "Layer Coordinates: 8, 0", .line2 = kNA},
        LandCase{.name = "below_block", .window = 1, .x = 0, .y = 6,
                 .line1 = "Layer Coordinates: 0, 6", .line2 = kNA},
        // Rows longer than their pixels, and two values a pixel: the value is
        // found by the row bytes and the dimension, not by the width.
        LandCase{.name = "padded_rows", .window = 1, .x = 3, .y = 2,
                 .line1 = "Layer Coordinates: 3, 2", .line2 = "Depth 1032.00", .pad_floats = 5},
        LandCase{.name = "dimension_2", .window = 1, .x = 3, .y = 2,
                 .line1 = "Layer Coordinates: 3, 2", .line2 = "Depth 1032.00", .dimension = 2},
        LandCase{.name = "dimension_2_padded", .window = 1, .x = 5, .y = 4,
                 .line1 = "Layer Coordinates: 5, 4", .line2 = "Depth 1054.00", .dimension = 2,
                 .pad_floats = 3},
        LandCase{.name = "not_float", .window = 1, .x = 3, .y = 2,
                 .line1 = "Layer Coordinates: 3, 2", .line2 = kNA,
                 .data_type = kv::FourCCHigh("INT4")},
        // Half resolution: the block position truncates toward zero.
        LandCase{.name = "half", .window = 1, .x = 5, .y = 3,
                 .line1 = "Layer Coordinates: 5, 3", .line2 = "Depth 1021.00", .scale = kHalf,
                 .shift = 1},
        LandCase{.name = "half_minus_1", .window = 1, .x = -1, .y = 0,
                 .line1 = "Layer Coordinates: -1, 0", .line2 = "Depth 1000.00", .scale = kHalf,
                 .shift = 1},
        LandCase{.name = "half_minus_2", .window = 1, .x = -2, .y = 0,
                 .line1 = "Layer Coordinates: -2, 0", .line2 = kNA, .scale = kHalf, .shift = 1},
        LandCase{.name = "half_y_minus_1", .window = 1, .x = 0, .y = -1,
                 .line1 = "Layer Coordinates: 0, -1", .line2 = "Depth 1000.00", .scale = kHalf,
                 .shift = 1},
        // Whole parts round toward minus infinity: -0.5 is -1.
        LandCase{.name = "minus_half_pixel", .window = 1, .x = -1, .y = 4,
                 .line1 = "Layer Coordinates: -1, 2", .line2 = kNA, .view = {2.0, 0.0, 0.0}},
        LandCase{.name = "zoomed", .window = 1, .x = 7, .y = 5,
                 .line1 = "Layer Coordinates: 3, 2", .line2 = "Depth 1032.00",
                 .view = {2.0, 0.0, 0.0}},
        LandCase{.name = "scrolled", .window = 1, .x = 1, .y = -3,
                 .line1 = "Layer Coordinates: 3, 2", .line2 = "Depth 1032.00",
                 .view = {1.0, 2.0, 5.0}},
        // The composition window goes through both conversions, in order;
        // the layer window only through the first.
        LandCase{.name = "comp", .window = 0, .x = 32, .y = 48,
                 .line1 = "Layer Coordinates: 3, 2", .line2 = "Depth 1032.00",
                 .view = {2.0, 0.0, 0.0}, .comp = {10.0, 20.0, 2.0}},
        LandCase{.name = "comp_outside_layer", .window = 0, .x = 8, .y = 20,
                 .line1 = "Layer Coordinates: -1, 0", .line2 = kNA, .comp = {10.0, 20.0, 2.0}},
        LandCase{.name = "layer_ignores_comp", .window = 1, .x = 3, .y = 2,
                 .line1 = "Layer Coordinates: 3, 2", .line2 = "Depth 1032.00",
                 .comp = {10.0, 20.0, 2.0}},
        // Far away: the click times 65536 must not wrap back onto the layer
        // (65539 * 65536 wraps to 3 * 65536), and no position beyond int32
        // may turn into one inside the block.
        LandCase{.name = "wraps_onto_layer", .window = 1, .x = 65539, .y = 2,
                 .line1 = "Layer Coordinates: 32767, 2", .line2 = kNA},
        LandCase{.name = "x_max", .window = 1, .x = INT32_MAX, .y = 2,
                 .line1 = "Layer Coordinates: 32767, 2", .line2 = kNA},
        LandCase{.name = "x_min", .window = 1, .x = INT32_MIN, .y = 2,
                 .line1 = "Layer Coordinates: -32768, 2", .line2 = kNA},
        LandCase{.name = "y_min_comp", .window = 0, .x = 3, .y = INT32_MIN,
                 .line1 = "Layer Coordinates: 3, -32768", .line2 = kNA},
        LandCase{.name = "scale_beyond_int32", .window = 1, .x = 30000, .y = 2,
                 .line1 = "Layer Coordinates: 30000, 2", .line2 = kNA,
                 .scale = {INT32_MAX, 1, 1, 1}, .block_width = 8},
        LandCase{.name = "negative_scale_beyond_int32", .window = 1, .x = 30000, .y = 2,
                 .line1 = "Layer Coordinates: 30000, 2", .line2 = kNA,
                 .scale = {INT32_MIN, 1, 1, 1}, .block_width = 8},
        // A zero denominator makes 0 * inf, not a number: never column 0.
        LandCase{.name = "zero_denominator", .window = 1, .x = 0, .y = 2,
                 .line1 = "Layer Coordinates: 0, 2", .line2 = kNA, .scale = {1, 0, 1, 1},
                 .block_width = 8}),
    [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------- what the readout ignores

struct IgnoredCase {
    const char* name;
    int window;
    int32_t event_type;
};

TEST_F(Readout, OtherWindowsAndEventsDoNothing) {
    UseLayer({DepthChannel()});
    const IgnoredCase cases[] = {
        {"window_2", 2, kv::kEventClick},   {"window_7", 7, kv::kEventClick},
        {"window_minus_1", -1, kv::kEventClick}, {"drag_in_layer", 1, 3},
        {"event_0_in_comp", 0, 0},          {"event_1_in_layer", 1, 1},
    };
    for (const IgnoredCase& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t calls = host->faults().Calls();
        ClickRequest r{c.window, 3, 2, c.event_type, true};
        ClickResult res = host->Click(r);
        EXPECT_TRUE(res.delivered);
        EXPECT_EQ(res.code, 0);
        EXPECT_EQ(host->faults().Calls(), calls) << "a host service was called";
        EXPECT_EQ(host->info_updates(), 0);
        EXPECT_EQ(res.event.answer_flag, 0xA5);  // not even the answer is touched
    }
}

TEST_F(Readout, HostSendsOnlyToRegisteredWindows) {
    UseLayer({DepthChannel()});
    for (int window : {2, 3, 31, -1}) {
        ClickResult res = host->Click(ClickRequest{window, 3, 2});
        EXPECT_FALSE(res.delivered) << window;
    }
    EXPECT_EQ(kvhost::HostProbe(*host).clicks_withheld(), 4);
    EXPECT_EQ(host->info_updates(), 0);
    for (int window : {0, 1}) EXPECT_TRUE(host->Click(ClickRequest{window, 3, 2}).delivered);
    EXPECT_EQ(kvhost::HostProbe(*host).clicks_withheld(), 4);
}

// The effect read by hand-made records a host could hand it: it must neither
// crash nor show anything.
TEST_F(Readout, BrokenEventRecordsDoNothing) {
    UseLayer({DepthChannel()});
    kv::EventWindowInfo window{0, kv::kWindowLayer};
    kv::EventWindowInfo comp{0, kv::kWindowComp};
    void* window_ref = &window;
    void* comp_ref = &comp;
    void* null_ref = nullptr;
    auto make = [&](void** ctx) {
        ClickResult ok = host->Click(ClickRequest{kv::kWindowLayer, 3, 2});  // the host's functions
        kv::EventRecord e{};
        e.context = ctx;
        e.type = kv::kEventClick;
        e.x = 3;
        e.y = 2;
        e.refcon = host.get();
        e.frame_to_source = ok.event.frame_to_source;
        e.comp_to_layer = ok.event.comp_to_layer;
        return e;
    };
    struct Case {
        const char* name;
        kv::EventRecord event;
    };
    std::vector<Case> cases;
    cases.push_back({"null_context", make(nullptr)});
    cases.push_back({"context_to_null", make(&null_ref)});
    cases.push_back({"no_frame_to_source", make(&window_ref)});
    cases.back().event.frame_to_source = nullptr;
    cases.push_back({"no_comp_to_layer", make(&comp_ref)});
    cases.back().event.comp_to_layer = nullptr;
    const int shown = host->info_updates();
    const std::string held = host->ledger().Unbalanced();
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host->Call(kv::CmdEvent, &c.event), 0);
        EXPECT_EQ(host->info_updates(), shown);
        EXPECT_EQ(host->ledger().Unbalanced(), held);
    }
    EXPECT_EQ(host->Call(kv::CmdEvent, nullptr), 0);
}

// A host may hand out a suite whose functions are not all there: the click
// then shows nothing, and neither it nor a render calls through a null.
TEST_F(Readout, SuitesWithMissingFunctionsAreRefused) {
    UseLayer({DepthChannel()});
    static const kv::ChannelSuite kNoChannels{};
    static const kv::AdvAppSuite kNoInfo{};
    struct Case {
        const char* name;
        const char* suite;
        const void* table;
    } cases[] = {{"channels", kv::kChannelSuite, &kNoChannels},
                 {"info area", kv::kAdvAppSuite, &kNoInfo}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = LoadHost();
        ASSERT_EQ(h->GlobalSetup(), 0);
        ASSERT_EQ(h->ParamsSetup(), 0);
        h->SetEventLayer(&layer_);
        kvhost::HostProbe(*h).RegisterSuite(c.suite, 1, c.table);
        EXPECT_EQ(h->Click(ClickRequest{kv::kWindowLayer, 3, 2}).code, 0);
        EXPECT_EQ(h->info_updates(), 0);
        // A blur render of a layer with depth (channels) or without (info area).
        Layer plain = layer_;
        if (c.table == &kNoInfo) plain.channels.clear();
        h->SetParam(kv::ParamMaxRadius, kvhost::ParamValue(5.0));
        kvhost::RenderRequest r;
        r.layer = &plain;
        EXPECT_EQ(h->Render(r).code(), kv::ErrHostService);
        EXPECT_EQ(h->GlobalSetdown(), 0);
        EXPECT_TRUE(h->ledger().Balanced()) << h->ledger().Unbalanced();
    }
}

// ---------------------------------------------------------------- failures

TEST_F(Readout, AnyFailureShowsNothingAndReturnsZero) {
    const char* const faults[] = {
        "HostFrameToSource",
        "HostCompToLayer",
        "AcquireSuite:PF KV Channel Suite",
        "ChannelSuite.FindChannelByType",
        "ChannelSuite.CheckoutChannel",
        "ChannelSuite.CheckinChannel",
        "AcquireSuite:PF KV Adv App Suite",
        "AdvAppSuite.ShowInfoText",
    };
    UseLayer({DepthChannel()});
    for (const char* fault : faults) {
        SCOPED_TRACE(fault);
        host->faults().Reset();
        host->faults().FailNth(fault, 1, 77);
        const int shown = host->info_updates();
        Answered({kv::kWindowComp, 3, 2});
        EXPECT_EQ(host->faults().Fired(), fault);
        EXPECT_EQ(host->info_updates(), shown);
    }
}

// Every host call of a composition-window click failed in turn: the click
// still returns 0 and gives everything back; it shows nothing unless the
// failure is one the effect rightly drops (a text it has a default for, a
// release), and then it shows just what a clean click shows.
TEST_F(Readout, EveryCallOfAClickFailedInTurn) {
    UseLayer({DepthChannel()});
    host->SetLayerInComp(1.0, 1.0, 1.0);
    host->faults().Reset();
    Answered({kv::kWindowComp, 4, 3});
    const std::vector<std::string> trace = host->faults().Trace();
    const auto clean = host->info_text();
    ASSERT_EQ(clean[1], "Depth 1032.00");
    ASSERT_GE(trace.size(), 8u);
    for (size_t k = 1; k <= trace.size(); ++k) {
        const std::string& service = trace[k - 1];
        SCOPED_TRACE(std::to_string(k) + " " + service);
        host->faults().Reset();
        host->faults().FailCall(int64_t(k), 91);
        const int shown = host->info_updates();
        Answered({kv::kWindowComp, 4, 3});
        EXPECT_EQ(host->faults().Fired(), service);
        const bool dropped = service == "HostGetString" || service.rfind("ReleaseSuite:", 0) == 0;
        EXPECT_EQ(host->info_updates(), shown + (dropped ? 1 : 0));
        if (dropped) { EXPECT_EQ(host->info_text(), clean); }
    }
}

TEST_F(Readout, NoEventLayerShowsNothing) {
    host->SetEventLayer(nullptr);
    Answered({kv::kWindowLayer, 3, 2});
    EXPECT_EQ(host->info_updates(), 0);  // the host refuses the channel query
}

// ---------------------------------------------------------------- translated texts

struct TranslationCase {
    int index;
    std::string text;
    const char* line1;
    const char* line2;
};

TEST_F(Readout, TranslatedTextsAreCheckedAndBounded) {
    const std::string long_text = std::string(200, 'x') + " %d, %d";
    const TranslationCase cases[] = {
        {8, "Ebene: %d / %d", "Ebene: 3 / 2", "Depth 1032.00"},
        {8, "%s %s", "Layer Coordinates: 3, 2", "Depth 1032.00"},
        {8, "%d %d %d", "Layer Coordinates: 3, 2", "Depth 1032.00"},
        {8, "%f, %f", "Layer Coordinates: 3, 2", "Depth 1032.00"},
        {9, "Tiefe %.1f", "Layer Coordinates: 3, 2", "Tiefe 1032.0"},
        {9, "Tiefe %d", "Layer Coordinates: 3, 2", "Depth 1032.00"},
        {9, "%n", "Layer Coordinates: 3, 2", "Depth 1032.00"},
        {9, std::string(300, 'y') + "%.2f", "Layer Coordinates: 3, 2", nullptr},
        {8, long_text, nullptr, "Depth 1032.00"},
    };
    for (const TranslationCase& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(host->GlobalSetdown(), 0);
        host->SetTranslation({{c.index, c.text}});
        ASSERT_EQ(host->GlobalSetup(), 0);
        UseLayer({DepthChannel()});
        const int before = host->info_updates();
        Answered({kv::kWindowLayer, 3, 2});
        ASSERT_EQ(host->info_updates(), before + 1);
        for (int line = 0; line < 2; ++line) {
            const char* want = line == 0 ? c.line1 : c.line2;
            const std::string& got = host->info_text()[size_t(line)];
            if (want) EXPECT_EQ(got, want);
            else EXPECT_EQ(got, c.text.substr(0, 127));  // cut at the line's 127 characters
        }
    }
}

}  // namespace
