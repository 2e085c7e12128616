// Every host-service call of every scenario failed in turn: the effect must
// answer with the first-error rule, write the message where one is due, give
// back everything it took, and otherwise behave as if nothing had failed when
// the failure is one it drops.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tests/effect/scene.h"

using namespace testing_kv;
using kvhost::Host;
using kvhost::Image;

namespace {

constexpr int32_t kInjected = 7007;  // a code no service answers with by itself
constexpr int32_t kErrMemory = kv::ErrOutOfMemory;  // a handle the host refused
constexpr int32_t kErrHost = kv::ErrHostService;    // a suite the host did not hand over

enum class Step { GlobalSetup, About, ParamsSetup, Render, Click, GlobalSetdown };

struct Scenario {
    const char* name;
    Step step;
    int bits = 8;
    bool depth = false;
    double radius = 0;
    bool withhold_input = false;
    int window = kv::kWindowLayer;  // clicks
};

const Scenario kScenarios[] = {
    {"GlobalSetup", Step::GlobalSetup},
    {"About", Step::About},
    {"ParamsSetup", Step::ParamsSetup},
    {"NoInputRender", Step::Render, 8, false, 0, true},
    {"PassThrough8", Step::Render, 8, false, 0},
    {"PassThrough32", Step::Render, 32, false, 0},
    {"Blur8WithDepth", Step::Render, 8, true, 6},
    {"Blur32WithDepth", Step::Render, 32, true, 6},
    {"Blur8NoDepth", Step::Render, 8, false, 6},
    {"Blur32NoDepth", Step::Render, 32, false, 6},
    {"ClickCompWithDepth", Step::Click, 32, true, 0, false, kv::kWindowComp},
    {"ClickLayerWithDepth", Step::Click, 32, true, 0, false, kv::kWindowLayer},
    {"ClickLayerNoDepth", Step::Click, 8, false, 0, false, kv::kWindowLayer},
    {"GlobalSetdown", Step::GlobalSetdown},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// A small layer: 20 x 14 gives two pyramid levels.
kvhost::Layer MakeLayer(const Scenario& s) { return SceneLayer(20, 14, s.bits, s.depth); }

struct Outcome {
    int32_t code = 0;
    std::string message;
    uint32_t flags = 0;
    std::shared_ptr<Image> output;
    std::array<std::string, 2> info;
    int info_updates = 0;
};

// Brings a fresh host to the state the scenario's step starts from; the
// calls made here are not swept.
void Prepare(Host& h, const Scenario& s, const kvhost::Layer& layer) {
    if (s.step == Step::GlobalSetup) return;
    ASSERT_EQ(h.GlobalSetup(), 0);
    if (s.step == Step::About || s.step == Step::GlobalSetdown) return;
    if (s.step == Step::ParamsSetup) return;
    ASSERT_EQ(h.ParamsSetup(), 0);
    SetSliders(h, 5.0, s.radius, 3.0, 50.0);
    h.SetEventLayer(&layer);
}

Outcome RunStep(Host& h, const Scenario& s, const kvhost::Layer& layer) {
    Outcome o;
    switch (s.step) {
        case Step::GlobalSetup: o.code = h.GlobalSetup(); break;
        case Step::About: o.code = h.About(); break;
        case Step::ParamsSetup: o.code = h.ParamsSetup(); break;
        case Step::GlobalSetdown: o.code = h.GlobalSetdown(); break;
        case Step::Click: {
            const kvhost::ClickResult r = h.Click(kvhost::ClickRequest{s.window, 7, 5});
            EXPECT_TRUE(r.delivered);
            // The answer fields are cleared whatever happened.
            static const uint8_t zero[sizeof r.event.answer] = {};
            EXPECT_EQ(std::memcmp(r.event.answer, zero, sizeof zero), 0);
            EXPECT_EQ(r.event.answer_flag, 0);
            EXPECT_EQ(r.event.answer_flags, 0);
            o.code = r.code;
            break;
        }
        case Step::Render: {
            kvhost::RenderRequest req;
            req.layer = &layer;
            req.withhold_input = s.withhold_input;
            auto r = h.Render(req);
            o.code = r.code();
            o.output = r.output;
            break;
        }
    }
    o.message = h.Message();
    o.flags = h.out().flags;
    o.info = h.info_text();
    o.info_updates = h.info_updates();
    return o;
}

// Gives back what the scenario's preparation took, with faults disarmed.
void Finish(Host& h) {
    h.faults().Reset();
    if (h.in().global_data) { EXPECT_EQ(h.GlobalSetdown(), 0); }
}

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

struct Expect {
    int32_t code;
    const char* message;  // "" : none may be written
    bool dropped = false;  // the step goes on as if nothing had failed
};

// What failing one call of `service` must give in the scenario's step.
Expect Expected(const Scenario& s, const std::string& service) {
    if (s.step == Step::GlobalSetdown || s.step == Step::About) return {0, nullptr};
    if (s.step == Step::GlobalSetup)
        return {service == "HostNewHandle" ? kErrMemory : kInjected,
                "Defocara could not be initialized."};
    if (StartsWith(service, "AcquireSuite:")) {
        const std::string suite = service.substr(std::strlen("AcquireSuite:"));
        const bool localized = suite == kv::kChannelSuite || suite == kv::kAdvAppSuite;
        return {s.step == Step::Click ? 0 : kErrHost,
                localized ? "Cannot acquire multi-channel suite."
                          : "Not able to acquire KVFX Suite."};
    }
    // A suite handed back and a text the host could not find are not
    // failures the effect reports: it goes on with its own default text.
    if (StartsWith(service, "ReleaseSuite:") || service == "HostGetString") return {0, "", true};
    // A click answers 0 whatever failed; what failed shows nothing.
    return {s.step == Step::Click ? 0 : kInjected, ""};
}

int64_t g_pairs = 0;

class FaultSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(FaultSweep, EveryCallFailedInTurn) {
    const Scenario& s = GetParam();
    const kvhost::Layer layer = MakeLayer(s);

    auto clean_host = LoadHost();
    ASSERT_TRUE(clean_host);
    Prepare(*clean_host, s, layer);
    clean_host->faults().Reset();
    const Outcome clean = RunStep(*clean_host, s, layer);
    const std::vector<std::string> trace = clean_host->faults().Trace();
    ASSERT_EQ(clean.code, 0) << clean.message;
    if (s.step == Step::Click) { ASSERT_EQ(clean.info_updates, 1); }  // the click shows its lines
    Finish(*clean_host);
    ASSERT_TRUE(clean_host->ledger().Balanced()) << clean_host->ledger().Unbalanced();

    for (size_t k = 1; k <= trace.size(); ++k) {
        const std::string& service = trace[k - 1];
        SCOPED_TRACE(std::string(s.name) + ": call " + std::to_string(k) + " " + service);
        auto h = LoadHost();
        ASSERT_TRUE(h);
        Prepare(*h, s, layer);
        h->faults().Reset();
        h->faults().FailCall(int64_t(k), kInjected);
        const Outcome o = RunStep(*h, s, layer);
        // The run is deterministic: the same call reached the same service.
        EXPECT_EQ(h->faults().Fired(), service);
        const Expect e = Expected(s, service);
        EXPECT_EQ(o.code, e.code);
        if (e.message) {
            EXPECT_EQ(o.message, e.message);
            EXPECT_EQ((o.flags & kv::OutFlagShowErrorMessage) != 0, *e.message != '\0');
        }
        if (e.dropped || (e.code == 0 && s.step == Step::Render)) {
            // A dropped failure changes nothing the user sees.
            if (clean.output) {
                ASSERT_TRUE(o.output);
                EXPECT_TRUE(SameImage(*o.output, *clean.output));
            }
            EXPECT_EQ(o.info, clean.info);
        }
        if (s.step == Step::Click && !e.dropped) { EXPECT_EQ(o.info_updates, 0); }
        if (s.step == Step::About) { EXPECT_TRUE(StartsWith(o.message, "Defocara v1.6")); }
        Finish(*h);
        EXPECT_TRUE(h->ledger().Balanced()) << h->ledger().Unbalanced();
        EXPECT_EQ(kvhost::HostProbe(*h).unknown_disposals(), 0);
        EXPECT_FALSE(kvhost::HostProbe(*h).message_overrun());
        ++g_pairs;
    }
    std::cout << s.name << ": swept " << trace.size() << " calls\n";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, ::testing::ValuesIn(kScenarios),
                         [](const auto& test) { return std::string(test.param.name); });

// The per-pixel sampler is not counted with the other services: it is failed
// at chosen samples of a single-threaded render instead.
struct SampleCase {
    const char* name;
    int bits;
    int which;  // 0: first sample, 1: a middle one, 2: the last one
};

const SampleCase kSampleCases[] = {
    {"First8", 8, 0}, {"Middle8", 8, 1}, {"Last8", 8, 2},
    {"First32", 32, 0}, {"Middle32", 32, 1}, {"Last32", 32, 2},
};

void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

class SamplerSweep : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SamplerSweep, FailedSampleEndsTheRenderWithItsCode) {
    const SampleCase& c = GetParam();
    const Scenario s{"sampler", Step::Render, c.bits, true, 6};
    const kvhost::Layer layer = MakeLayer(s);
    kvhost::RenderRequest req;
    req.layer = &layer;

    auto clean = LoadHost();
    ASSERT_TRUE(clean);
    Prepare(*clean, s, layer);
    clean->SetThreads(1);
    kvhost::HostProbe(*clean).FailSampleAt(INT64_MAX, kInjected);  // armed, so that samples are counted
    const auto before = kvhost::HostProbe(*clean).sample_calls();
    ASSERT_EQ(clean->Render(req).code(), 0);
    const int64_t samples = kvhost::HostProbe(*clean).sample_calls() - before;
    Finish(*clean);
    if (samples == 0) GTEST_SKIP() << "this render samples nothing";

    const int64_t nth = c.which == 0 ? 1 : c.which == 1 ? samples / 2 : samples;
    auto h = LoadHost();
    ASSERT_TRUE(h);
    Prepare(*h, s, layer);
    h->SetThreads(1);
    kvhost::HostProbe(*h).FailSampleAt(nth, kInjected);
    const auto r = h->Render(req);
    EXPECT_EQ(r.code(), kInjected) << "sample " << nth << " of " << samples;
    EXPECT_EQ(h->Message(), "");
    kvhost::HostProbe(*h).FailSampleAt(0, 0);
    Finish(*h);
    EXPECT_TRUE(h->ledger().Balanced()) << h->ledger().Unbalanced();
    ++g_pairs;
}

INSTANTIATE_TEST_SUITE_P(Samples, SamplerSweep, ::testing::ValuesIn(kSampleCases),
                         [](const auto& test) { return std::string(test.param.name); });

class PairCount : public ::testing::Environment {
public:
    void TearDown() override {
        std::cout << "fault sweep: " << g_pairs << " (scenario, call) pairs swept\n";
    }
};
const auto* const kPairCount = ::testing::AddGlobalTestEnvironment(new PairCount);

}  // namespace
