// Tests drive the real built module through kvhost, as a host would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvhost/kvhost.h"
#include "kvhost/test_probe.h"

namespace testing_kv {

inline std::unique_ptr<kvhost::Host> LoadHost() {
    std::string error;
    auto h = kvhost::Host::Load(DEFOCARA_MODULE_PATH, &error);
    EXPECT_TRUE(h) << error;
    return h;
}

// A loaded module, set up and with its parameters declared; the ledger must
// balance when the test ends.
class EffectTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = LoadHost();
        ASSERT_TRUE(host);
        if (setup_) {
            ASSERT_EQ(host->GlobalSetup(), 0) << host->Message();
            if (params_) { ASSERT_EQ(host->ParamsSetup(), 0); }
        }
    }
    void TearDown() override {
        if (!host) return;
        if (setup_ && host->in().global_data) { EXPECT_EQ(host->GlobalSetdown(), 0); }
        EXPECT_TRUE(host->ledger().Balanced()) << host->ledger().Unbalanced();
        EXPECT_FALSE(kvhost::HostProbe(*host).message_overrun());
    }
    std::unique_ptr<kvhost::Host> host;
    bool setup_ = true;
    bool params_ = true;
};

// For tests that call the effect's helpers or the host's services directly,
// bypassing Host::Call: the host is current on the test's thread, and the
// records and the reference are at hand.
class DirectCallTest : public EffectTest {
protected:
    void SetUp() override {
        EffectTest::SetUp();
        if (!host) return;
        use_ = std::make_unique<kvhost::UseHost>(*host);
        host->ClearOutRecord();
    }
    void TearDown() override {
        use_.reset();
        EffectTest::TearDown();
    }
    kv::InRecord* in() { return &host->in(); }
    kv::OutRecord* out() { return &host->out(); }
    void* ref() { return host->in().effect_ref; }

private:
    std::unique_ptr<kvhost::UseHost> use_;
};

// A layer of a given size and bits, with a recognisable pattern.
std::shared_ptr<kvhost::Image> PatternImage(int w, int h, int bits, uint32_t seed = 1);

}  // namespace testing_kv
