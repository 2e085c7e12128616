// The effect's suite and world helpers, called directly against kvhost.
#include <cstring>

#include "host/kvfx.h"
#include "render/render.h"
#include "tests/support/fixture.h"

using namespace testing_kv;

namespace {

// Calls the suite and world helpers directly with the host's in and out records and checks three
// things: the returned code, the message, and the show-error flag. Faults armed on the host or a
// switched-off broker force the failure paths. The out record keeps its message and flag between
// calls, so a test that makes several calls clears it before a check that an earlier answer could
// satisfy. Worlds made by a successful call are given back through a separately acquired world
// suite.
class Helpers : public DirectCallTest {
protected:
    // Tells a failure the helper announced to the user from one whose code it merely passed on.
    bool Reported() const { return host->out().flags & kv::OutFlagShowErrorMessage; }
};

constexpr const char* kMultiChannel = "Cannot acquire multi-channel suite.";

// One helper call and the text it must leave. The call is a callable over both records because
// acquire, release and the localized variants take different arguments.
struct NoBrokerCase {
    const char* what;
    std::function<int32_t(kv::InRecord*, kv::OutRecord*)> call;
    const char* message;
};

TEST_F(Helpers, WithoutABrokerEveryAcquireAndReleaseReports516) {
    const NoBrokerCase cases[] = {
        {"acquire, default text",
         [](kv::InRecord* i, kv::OutRecord* o) {
             // Its own address serves as a non-null start value, so a helper that leaves the
             // pointer alone is noticed: the row then returns -1, which fails the comparison with
             // ErrHostService.
             const void* t = &t;
             int32_t e = kv::KVFX_AcquireSuite(i, o, kv::kWorldSuite, 2, nullptr, &t);
             return t == nullptr ? e : -1;
         },
         "Not able to acquire KVFX Suite."},
        {"acquire, own text",
         [](kv::InRecord* i, kv::OutRecord* o) {
             const void* t = nullptr;
             return kv::KVFX_AcquireSuite(i, o, kv::kWorldSuite, 2, "own text", &t);
         },
         "own text"},
        {"release, default text",
         [](kv::InRecord* i, kv::OutRecord* o) {
             return kv::KVFX_ReleaseSuite(i, o, kv::kWorldSuite, 2, nullptr);
         },
         "Not able to release KVFX Suite."},
        {"localized acquire",
         [](kv::InRecord* i, kv::OutRecord* o) {
             const void* t = nullptr;
             return kv::AcquireSuiteLocalized(i, o, kv::kChannelSuite, 1, &t);
         },
         kMultiChannel},
        {"localized release",
         [](kv::InRecord* i, kv::OutRecord* o) {
             return kv::ReleaseSuiteLocalized(i, o, kv::kChannelSuite, 1);
         },
         kMultiChannel},
    };
    kvhost::HostProbe(*host).SetBrokerEnabled(false);
    for (const auto& c : cases) {
        // Without this, the flag and text of the previous row could satisfy the checks of the next
        // one.
        host->ClearOutRecord();
        EXPECT_EQ(c.call(in(), out()), kv::ErrHostService) << c.what;
        EXPECT_TRUE(Reported()) << c.what;
        EXPECT_EQ(host->Message(), c.message) << c.what;
    }
    kvhost::HostProbe(*host).SetBrokerEnabled(true);
}

TEST_F(Helpers, ANullTableIsAFailureWhateverTheBrokerSays) {
    // The broker answers 1 with a null table: the helper's code is ErrHostService, not 1.
    host->faults().FailNth("AcquireSuite:PF KV Channel Suite", 1, 1);
    // Starts non-null, so the null check below proves that the helper overwrote it.
    const void* t = &t;
    EXPECT_EQ(kv::AcquireSuiteLocalized(in(), out(), kv::kChannelSuite, 1, &t), kv::ErrHostService);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(host->Message(), kMultiChannel);
    host->ClearOutRecord();
    // No fault is involved here: a suite name the broker does not know must end in the same code.
    EXPECT_EQ(kv::AcquireSuiteLocalized(in(), out(), "PF No Such Suite", 1, &t), kv::ErrHostService);
}

TEST_F(Helpers, LocalizedTextsFollowTheLoadedTable) {
    // The translation is set before GlobalSetup runs, so this test brings up a host of its own
    // instead of using the fixture's.
    auto h = LoadHost();
    h->SetTranslation({{4, "Mehrkanal-Suite fehlt: 100%s%n"}});
    ASSERT_EQ(h->GlobalSetup(), 0);
    {
        kvhost::UseHost u(*h);
        kvhost::HostProbe(*h).SetBrokerEnabled(false);
        const void* t = nullptr;
        EXPECT_EQ(kv::AcquireSuiteLocalized(&h->in(), &h->out(), kv::kChannelSuite, 1, &t), kv::ErrHostService);
        // Written as it stands, never used as a format.
        EXPECT_EQ(h->Message(), "Mehrkanal-Suite fehlt: 100%s%n");
        // The broker is back before GlobalSetdown, which runs outside this block.
        kvhost::HostProbe(*h).SetBrokerEnabled(true);
    }
    h->GlobalSetdown();
}

TEST_F(Helpers, NewWorldWithUnknownBitsTouchesNoHostService) {
    kv::EffectWorld w{};
    // The depth must be rejected before the world suite is even acquired, so the call count may
    // not move over the four bad values.
    const int64_t calls = host->faults().Calls();
    for (int32_t bits : {24, 0, -8, 64}) {
        host->ClearOutRecord();
        EXPECT_EQ(kv::KVFX_NewWorldRGBDepth(in(), out(), 4, 4, bits, 0, &w), kv::ErrHostService);
        EXPECT_EQ(host->Message(), "Unexpected pixel format in KVFX_NewWorldRGBDepth()");
    }
    EXPECT_EQ(host->faults().Calls(), calls);
}

TEST_F(Helpers, NewWorldAndPixelFormatRoundTrip) {
    for (int32_t bits : {8, 16, 32}) {
        kv::EffectWorld w{};
        // Unequal sides, 7 by 3, so that swapped width and height would show.
        ASSERT_EQ(kv::KVFX_NewWorldRGBDepth(in(), out(), 7, 3, bits, 0, &w), 0);
        EXPECT_EQ(w.width, 7);
        EXPECT_EQ(w.height, 3);
        int32_t got = 0;
        EXPECT_EQ(kv::KVFX_GetEffectWorldRGBDepth(in(), out(), &w, &got), 0);
        EXPECT_EQ(got, bits);
        const kv::WorldSuite* ws = nullptr;
        ASSERT_EQ(kv::KVFX_AcquireSuiteAs(in(), out(), kv::kWorldSuite, 2, &ws), 0);
        // The helper returns the world but no suite to dispose it with, so the test acquires one
        // and must release it again.
        EXPECT_EQ(ws->dispose_world(host->in().effect_ref, &w), 0);
        EXPECT_EQ(kv::KVFX_ReleaseSuite(in(), out(), kv::kWorldSuite, 2, nullptr), 0);
    }
}

TEST_F(Helpers, AFailingNewWorldReturnsItsCodeAndReleasesTheSuite) {
    host->faults().FailNth("WorldSuite.NewWorld", 1, 37);
    kv::EffectWorld w{};
    // The suite's own code comes back unchanged and without a message, unlike the unknown-depth
    // case, which answers ErrHostService with a text. No world was made, so there is none to
    // dispose.
    EXPECT_EQ(kv::KVFX_NewWorldRGBDepth(in(), out(), 4, 4, 8, 0, &w), 37);
    EXPECT_EQ(host->ledger().Outstanding("suite:PF World Suite/2"), 0);
    EXPECT_FALSE(Reported());
}

TEST_F(Helpers, BitsAreWrittenOnlyOnSuccess) {
    kv::EffectWorld w{};
    ASSERT_EQ(kv::KVFX_NewWorldRGBDepth(in(), out(), 2, 2, 8, 0, &w), 0);
    // Gives a valid world a format the helper does not accept, which leads past a successful query
    // into the error branch.
    kvhost::SetWorldFormat(&w, kv::FourCCMem("kv24"));
    int32_t bits = 123;
    EXPECT_EQ(kv::KVFX_GetEffectWorldRGBDepth(in(), out(), &w, &bits), kv::ErrHostService);
    EXPECT_EQ(bits, 123);
    EXPECT_EQ(host->Message(), "Unexpected pixel format in KVFX_GetEffectWorldRGBDepth()");
    host->faults().FailNth("WorldSuite.GetWorldPixelFormat", 2, 19);  // the second query
    host->ClearOutRecord();
    EXPECT_EQ(kv::KVFX_GetEffectWorldRGBDepth(in(), out(), &w, &bits), 19);
    EXPECT_EQ(bits, 123);
    EXPECT_FALSE(Reported());
    const kv::WorldSuite* ws = nullptr;
    ASSERT_EQ(kv::KVFX_AcquireSuiteAs(in(), out(), kv::kWorldSuite, 2, &ws), 0);
    ws->dispose_world(host->in().effect_ref, &w);
    kv::KVFX_ReleaseSuite(in(), out(), kv::kWorldSuite, 2, nullptr);
}

// The bias falls as the slider rises, and 50 lands on 0.5, the value at which the blur curve is
// linear. The comparison is exact, with no tolerance.
TEST(FocalBias, MapsTheSliderOntoTheBiasCurve) {
    const struct {
        float slider, bias;
    } cases[] = {{0.f, 0.8f}, {50.f, 0.5f}, {100.f, 0.2f}};
    for (const auto& c : cases) EXPECT_EQ(kv::BiasFromFocalBias(c.slider), c.bias) << c.slider;
}

}  // namespace
