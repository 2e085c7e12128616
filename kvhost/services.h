// kvhost's own: the C functions it hands the effect, one group per file,
// all reaching the host's private state through this one friend.
#pragma once

#include "kvhost/kvhost.h"

namespace kvhost {

struct HostServices {
    static Host& Of(void* effect_ref) { return *Host::FromRef(effect_ref); }
    static Host& Cur() { return *Host::Current(); }
    static Host& H(Host* h) { return *h; }

    // utility.cpp: the utility table
    static void InstallUtility(Host& h);
    // strings.cpp: the string service
    static void InstallStrings(Host& h);
    // broker.cpp: the suite broker and the world suite
    static void InstallBroker(Host& h);
    // params.cpp: parameters and interaction registration
    static void InstallParams(Host& h);
    // channels.cpp, info.cpp, sampling.cpp, iterate.cpp, callbacks.cpp, events.cpp
    // add theirs here as they come.
    static void InstallRenderSuites(Host& h);

    // callbacks.cpp: what HostGetCallback hands out for ids 9 and -2.
    static int32_t ScaledCopy(void* effect_ref, kv::EffectWorld* src, kv::EffectWorld* dst,
                              const kv::Rect* src_rect, const kv::Rect* dst_rect);
    static int32_t LevelPass(kv::InRecord* in, kv::OutRecord* out, double amount,
                             const int32_t* triple, int32_t mode, kv::EffectWorld* world);

    // Access for service files.
    static std::vector<ParamDecl>& params(Host& h) { return h.params_; }
    static std::map<int, ParamValue>& param_values(Host& h) { return h.param_values_; }
    static std::optional<kv::UIRegistration>& ui_reg(Host& h) { return h.ui_reg_; }
    static std::map<int, std::string>& translation(Host& h) { return h.translation_; }
    static std::vector<std::string>& loaded_entries(Host& h) { return h.loaded_entries_; }
    static std::map<std::pair<std::string, int32_t>, const void*>& suites(Host& h) {
        return h.suites_;
    }
    static kv::UtilityTable& utils(Host& h) { return h.utils_; }
    static std::vector<void**>& handles(Host& h) { return h.handles_; }
    static int64_t& unknown_disposals(Host& h) { return h.unknown_disposals_; }
    static std::vector<std::unique_ptr<Host::StringTable>>& string_tables(Host& h) {
        return h.string_tables_;
    }
    static kv::SuiteBroker& broker(Host& h) { return h.broker_; }
    static bool& message_overrun(Host& h) { return h.message_overrun_; }
    static kv::EffectWorld& input_world(Host& h) { return h.input_world_; }
    static kv::EffectWorld& output_world(Host& h) { return h.output_world_; }
    static std::shared_ptr<Image>& input_image(Host& h) { return h.input_image_; }

    // channels.cpp, sampling.cpp, iterate.cpp: registered by InstallRenderSuites.
    static void InstallChannels(Host& h);
    static void InstallSampling(Host& h);
    static void InstallIterate(Host& h);
    static const Layer*& event_layer(Host& h) { return h.event_layer_; }
    static RenderScale& event_scale(Host& h) { return h.event_scale_; }
    static std::map<uint64_t, Block>& channel_blocks(Host& h) {
        return h.channel_blocks_;
    }
    static uint64_t& next_block_id(Host& h) { return h.next_block_id_; }
    // The sampler's fault check, off the fast path: the code when this call fails.
    static int32_t SampleFault(Host& h) {
        const int64_t n = h.sample_calls_.load(std::memory_order_relaxed) + 1;
        h.sample_calls_.store(n, std::memory_order_relaxed);
        return n == h.sample_fail_nth_.load(std::memory_order_relaxed)
                   ? h.sample_fail_code_.load(std::memory_order_relaxed)
                   : 0;
    }
    static bool SampleFaultArmed(const Host& h) {
        return h.sample_fail_nth_.load(std::memory_order_relaxed) != 0;
    }
};

// Pixel copies and fills shared by the utility and resampling services.
// Rectangles are clipped to the worlds; the bit depths must match.
int32_t FillRect(const WorldView& dst, kv::Rect r);
int32_t CopyRect(const WorldView& src, const WorldView& dst, kv::Rect sr, kv::Rect dr);

}  // namespace kvhost

namespace kvhost {

// A string table as the host keeps it after loading the effect's.
struct Host::StringTable {
    uint32_t magic = 0x4B565354;  // "KVST"
    std::vector<std::string> texts;  // the text after "=", or its translation
};

// The output world's bytes before the effect renders: anything a host may
// have left there. A pixel the effect leaves alone keeps this pattern.
constexpr uint8_t kOutputSentinel = 0xA5;

}  // namespace kvhost
