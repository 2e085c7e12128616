// Entry point, lifecycle, string table and the suite and world helpers.
#include <cstring>

#include "tests/effect/expected_version.h"
#include "tests/support/fixture.h"

using namespace testing_kv;

namespace {

constexpr const char* kInitFailed = "Defocara could not be initialized.";

// The "#{cr}" marks stay as they are, since the message is compared before anything turns them
// into line breaks.
std::string AboutDefault() {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "Defocara v%d.%d#{cr}Depth of field by the layer's depth channel, through an "
                  "image pyramid.#{cr}Copyright 2026 the Defocara developers.",
                  1, 6);
    return buf;
}

class Lifecycle : public EffectTest {
protected:
    // googletest constructs the fixture before it calls SetUp, so the flag is in place by then.
    Lifecycle() { params_ = false; }
};

class NotSetUp : public EffectTest {
protected:
    NotSetUp() { setup_ = false; }
};

TEST_F(Lifecycle, SetupReportsFlagsVersionAndHandle) {
    // Setup ran in the fixture; run it again on a fresh host to see its out record.
    auto h = LoadHost();
    ASSERT_EQ(h->GlobalSetup(), 0);
    EXPECT_EQ(h->out().flags, 0x8040u);
    EXPECT_EQ(h->out().flags2, 0x1400u);
    EXPECT_EQ(h->out().version, testing_kv::kExpectedVersionWord);
    ASSERT_NE(h->out().global_data, nullptr);
    // The host has carried the pointer from the out record over to the in record, where later
    // commands look for it.
    EXPECT_EQ(h->out().global_data, h->in().global_data);
    // One handle and one string table stay held between set-up and set-down; the balance check at
    // the end shows both were given back.
    EXPECT_EQ(h->ledger().Outstanding("handle"), 1);
    EXPECT_EQ(h->ledger().Outstanding("strings"), 1);
    EXPECT_EQ(h->GlobalSetdown(), 0);
    EXPECT_EQ(h->in().global_data, nullptr);
    EXPECT_EQ(h->out().global_data, nullptr);
    EXPECT_TRUE(h->ledger().Balanced()) << h->ledger().Unbalanced();
}

TEST_F(Lifecycle, StringTableAsTheHostSeesIt) {
    const kv::StringTableDesc& d = kvhost::HostProbe(*host).loaded_desc();
    EXPECT_EQ(d.count, 16u);
    EXPECT_EQ(d.zero, 0u);
    const auto* tag = static_cast<const unsigned char*>(d.tag);
    EXPECT_EQ(tag[0], 0x46);
    EXPECT_EQ(tag[1], 0x58);
    EXPECT_EQ(tag[2], 0);
    EXPECT_EQ(tag[3], 0);
    const auto& raw = kvhost::HostProbe(*host).loaded_raw_entries();
    ASSERT_EQ(raw.size(), 16u);
    for (int i = 0; i < 15; ++i) {
        ASSERT_NE(raw[i].text, nullptr);
        char key[32];
        std::snprintf(key, sizeof key, "$$$/KV/Defocara/LStr/%04d=", i);
        // rfind from position 0 matches only at the start; for entry 3 the key is
        // "$$$/KV/Defocara/LStr/0003=".
        EXPECT_EQ(std::string(raw[i].text).rfind(key, 0), 0u) << raw[i].text;
        EXPECT_EQ(raw[i].reserved[0] | raw[i].reserved[1] | raw[i].reserved[2], 0u);
    }
    // The sixteenth entry ends the table: no text, two words of all ones and a zero.
    EXPECT_EQ(raw[15].text, nullptr);
    EXPECT_EQ(raw[15].reserved[0], ~uint64_t(0));
    EXPECT_EQ(raw[15].reserved[1], ~uint64_t(0));
    EXPECT_EQ(raw[15].reserved[2], 0u);

    // Entry 0, the About text, is checked through the message in AboutFillsInTheVersion, so its
    // slot is null and the loop below starts at 1.
    const char* defaults[15] = {nullptr,
                                "Focal Plane",
                                "not used",
                                " ",
                                "Cannot acquire multi-channel suite.",
                                "Out of memory for depth map.",
                                "Depth not available.",
                                "Maximun Radius",
                                "Layer Coordinates: %d, %d",
                                "Depth %.2f",
                                "Depth not available",
                                "Plus Infinity",
                                "Minus Infinity",
                                "Focal Plane Thickness",
                                "Focal Bias"};
    for (int i = 1; i < 15; ++i) {
        std::string s = raw[i].text;
        // The default text is what follows the first equals sign.
        EXPECT_EQ(s.substr(s.find('=') + 1), defaults[i]) << i;
    }
}

TEST_F(Lifecycle, AboutFillsInTheVersion) {
    EXPECT_EQ(host->About(), 0);
    EXPECT_EQ(host->Message(), AboutDefault());
    EXPECT_EQ(host->out().flags & kv::OutFlagShowErrorMessage, 0u);
    EXPECT_LT(host->Message().size(), 160u);
}

TEST_F(Lifecycle, UnhandledCommandsTouchNothing) {
    // The extremes and negative numbers are there to catch a table lookup or range check that
    // mishandles them.
    for (int32_t cmd : {2, 5, 14, 16, 22, 25, 100, -1, -24, INT32_MIN, INT32_MAX}) {
        kv::OutRecord before;
        // A nonzero filler makes a stray write of zero show up too.
        std::memset(&host->out(), 0x5C, sizeof host->out());
        std::memcpy(&before, &host->out(), sizeof before);
        const int64_t calls = host->faults().Calls();
        // Call() clears flags and message first; use the raw entry for the byte check.
        EXPECT_EQ(host->Call(cmd), 0) << cmd;
        std::memset(&before.flags, 0, sizeof before.flags);
        std::memset(&before.flags2, 0, sizeof before.flags2);
        std::memset(before.message, 0, sizeof before.message);
        EXPECT_EQ(std::memcmp(&before, &host->out(), sizeof before), 0) << cmd;
        // An unhandled command must not call any host service either.
        EXPECT_EQ(host->faults().Calls(), calls) << cmd;
    }
    std::memset(&host->out(), 0, sizeof host->out());
    // The filler destroyed the pointer, so it is taken back from the in record, which was not
    // touched.
    host->out().global_data = host->in().global_data;
}

struct SetupFailure {
    const char* service;
    // The code the failing service returns.
    int32_t injected;
    // What set-up must return: the string loader's 77 is passed on unchanged, while a failed
    // handle allocation gives 4 whatever the service said.
    int32_t expected;
};

std::ostream& operator<<(std::ostream& os, const SetupFailure& f) {
    return os << f.service << " fails with " << f.injected;
}

// NotSetUp is already a googletest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SetupFails : public NotSetUp, public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(SetupFails, ReportsAndLeavesNothing) {
    const SetupFailure& f = GetParam();
    // Makes the first call of the named service fail.
    host->faults().FailNth(f.service, 1, f.injected);
    EXPECT_EQ(host->GlobalSetup(), f.expected);
    EXPECT_EQ(host->Message(), kInitFailed);
    EXPECT_NE(host->out().flags & kv::OutFlagShowErrorMessage, 0u);
    EXPECT_EQ(host->in().global_data, nullptr);
    EXPECT_EQ(host->out().global_data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Services, SetupFails,
                         ::testing::Values(SetupFailure{"HostLoadStrings", 77, 77},
                                           SetupFailure{"HostNewHandle", 1, 4}));

TEST_F(NotSetUp, CommandsWithoutGlobalDataReturn516) {
    for (int32_t cmd : {0, 3, 4, 15, 23, 24}) {
        EXPECT_EQ(host->Call(cmd), kv::ErrHostService) << cmd;
        EXPECT_EQ(host->Message(), "") << cmd;
        // The refusal comes before any host service is used, and the message stays empty.
        EXPECT_EQ(host->faults().Calls(), 0) << cmd;
    }
}

TEST_F(Lifecycle, TranslatedTextsAreTakenAndNeverUsedAsFormats) {
    auto h = LoadHost();
    // A translated About keeps its placeholders; one with other conversions
    // would read arguments that are not there, so the default is shown.
    h->SetTranslation({{0, "Defocara Version %d.%d"}});
    ASSERT_EQ(h->GlobalSetup(), 0);
    h->About();
    EXPECT_EQ(h->Message(), "Defocara Version 1.6");
    h->GlobalSetdown();

    // A fresh host, because the translation must be in place before set-up loads the strings.
    auto g = LoadHost();
    g->SetTranslation({{0, "Defocara %s %n %d"}});
    ASSERT_EQ(g->GlobalSetup(), 0);
    g->About();
    EXPECT_EQ(g->Message(), AboutDefault());
    g->GlobalSetdown();
    EXPECT_TRUE(g->ledger().Balanced());
}

TEST_F(Lifecycle, AnOverlongTranslatedAboutIsCutAtTheMessageCapacity) {
    auto h = LoadHost();
    h->SetTranslation({{0, std::string(600, 'x') + " %d.%d"}});
    ASSERT_EQ(h->GlobalSetup(), 0);
    h->About();
    // The message holds 255 characters and a closing zero, so the 600 letters are cut and the
    // version after them is lost.
    EXPECT_EQ(h->Message(), std::string(255, 'x'));
    // A right-looking message is not enough: nothing may have been written past its end.
    EXPECT_FALSE(kvhost::HostProbe(*h).message_overrun());
    h->GlobalSetdown();
}

}  // namespace
