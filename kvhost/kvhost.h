// The stand-in host: loads an effect module and serves it every host service
// it asks for, with a ledger of everything taken and given back and a switch
// to fail any service on demand.
//
// Threading contract: one Host is driven from one thread at a time. During
// the iterate service the effect's row functions run on the pool's threads;
// only the per-pixel sampling service is called from them, and it reads
// nothing the host changes while rows run. Several Hosts may render at once
// on different threads, also over the same loaded module.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "kvhost/faults.h"
#include "kvhost/image.h"
#include "kvhost/ledger.h"
#include "kvhost/module.h"
#include "kvhost/registration.h"

namespace kvhost {

// A parameter's value over time: a constant, or keyframes (time, value)
// interpolated linearly and held before the first and after the last.
struct ParamValue {
    ParamValue() = default;
    ParamValue(double constant) : keys{{0, constant}} {}  // NOLINT: a number is a value
    static ParamValue Keyframes(std::vector<std::pair<double, double>> keys);
    double At(double time) const;
    std::vector<std::pair<double, double>> keys;  // sorted by time; empty: not set
};

// An auxiliary channel of a layer, at full resolution; the host hands it out
// at the render scale.
struct Channel {
    uint32_t type = kv::kChannelDepth;
    uint32_t data_type = kv::kDataFloat4;
    int width = 0;
    int height = 0;
    int dimension = 1;
    int row_bytes = 0;  // 0: width * 4 * dimension
    std::vector<float> values;  // row_bytes / 4 floats a row
    // Values that differ over time: a checkout at a time found here gets
    // these instead of `values` (same layout).
    std::map<int32_t, std::vector<float>> values_at_time;
    // When set, the checked-out block has these instead of the scaled size
    // (a block narrower or shorter than the layer).
    std::optional<int> block_width, block_height;
};

struct Layer {
    std::shared_ptr<const Image> image;  // full resolution
    int origin_x = 0, origin_y = 0;      // where the input's column 0 lies in the output
    std::vector<Channel> channels;
};

struct RenderScale {
    int32_t x_num = 1;
    uint32_t x_den = 1;
    int32_t y_num = 1;
    uint32_t y_den = 1;
};

struct FrameTime {
    int32_t time = 0;
    int32_t step = 1;
    uint32_t scale = 24;
};

struct RenderRequest {
    const Layer* layer = nullptr;  // sizes the frame; required
    bool withhold_input = false;   // hand the effect no input world
    RenderScale scale;
    FrameTime time;
    int output_bits = 0;  // 0: the input's bits
    // When set, the output world has this pixel format code whatever its bits.
    std::optional<uint32_t> output_format;
};

struct RenderResult {
    int32_t pre_render_code = 0;
    int32_t render_code = 0;
    kv::PreRenderOutput pre_render{};
    kv::LayerRequest requested{};  // what the effect asked for at pre-render
    std::shared_ptr<Image> output;
    int32_t code() const { return pre_render_code ? pre_render_code : render_code; }
};

struct ParamDecl {
    kv::ParamRecord record{};  // as the effect declared it
    ParamValue value;          // what the user set; empty: the declared default
};

// A click (or another event) in one of the host's windows.
struct ClickRequest {
    int window_type = kv::kWindowLayer;  // 0 composition, 1 layer, others the host's own
    int32_t x = 0, y = 0;                // window pixels
    int32_t event_type = kv::kEventClick;
    // Deliver even to a window the effect did not register for, as a careless host might.
    bool ignore_registration = false;
};

struct ClickResult {
    bool delivered = false;   // false: the effect did not register for the window
    int32_t code = 0;         // what the effect returned
    kv::EventRecord event{};  // as the effect left it
};

// Window pixel = source pixel * zoom - scroll.
struct WindowView {
    double zoom = 1.0, scroll_x = 0.0, scroll_y = 0.0;
};
// Composition pixel = position + scale * layer pixel.
struct LayerInComp {
    double pos_x = 0.0, pos_y = 0.0, scale = 1.0;
};

class Host {
public:
    struct StringTable;  // the host's copy of a loaded string table
    // Null with *error set when the module cannot be loaded.
    static std::unique_ptr<Host> Load(const std::string& module_path, std::string* error);
    // As the real host loads: reads the registration resource from the file
    // first (kvhost/registration.h), refuses a module that is not an effect
    // and opens the entry point the resource names. After a successful
    // global set-up, registration_warnings() lists every version or flag
    // that set-up reports differently from the resource.
    static std::unique_ptr<Host> LoadRegistered(const std::string& module_path,
                                                std::string* error);
    const Registration* registration() const { return registration_.get(); }
    const std::vector<std::string>& registration_warnings() const {
        return registration_warnings_;
    }
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // ---- calling the effect
    int32_t Call(int32_t command, void* extra = nullptr);
    int32_t GlobalSetup() { return Call(kv::CmdGlobalSetup); }
    int32_t GlobalSetdown() { return Call(kv::CmdGlobalSetdown); }
    int32_t ParamsSetup() { return Call(kv::CmdParamsSetup); }
    int32_t About() { return Call(kv::CmdAbout); }
    // Pre-render, then smart render of one frame into a new output image.
    RenderResult Render(const RenderRequest& request);

    kv::InRecord& in() { return in_; }
    kv::OutRecord& out() { return out_; }
    std::string Message() const;  // the output record's message text
    // True when the effect ever asked the host to write more into the
    // message than its capacity (the host cut it).
    bool message_overrun() const { return message_overrun_; }
    void ClearOutRecord();  // between calls: flags and message

    // ---- the ledger and the fault switch, shared by every service
    Ledger& ledger() { return ledger_; }
    Faults& faults() { return faults_; }
    int32_t Enter(const char* service) { return faults_.Enter(service); }

    // ---- strings
    // Entries that replace the effect's default texts, by index.
    void SetTranslation(std::map<int, std::string> texts) { translation_ = std::move(texts); }
    // The table as the host last loaded it: every entry's full stored string.
    const std::vector<std::string>& loaded_entries() const { return loaded_entries_; }
    // The descriptor and every entry, the end entry included, as handed to the host.
    kv::StringTableDesc loaded_desc{};
    std::vector<kv::StringEntry> loaded_raw_entries;

    // ---- suites
    void SetBrokerEnabled(bool on);
    void RegisterSuite(const std::string& name, int32_t version, const void* table);

    // ---- parameters
    const std::vector<ParamDecl>& params() const { return params_; }
    // index 1..4 as the effect counts; 0 is the layer.
    void SetParam(int index, ParamValue value);
    const std::optional<kv::UIRegistration>& ui_registration() const { return ui_reg_; }
    // The value last handed out for each parameter index, and at which time.
    std::map<int, std::pair<int32_t, double>> last_param_checkout;

    // ---- rows
    // 0: every core; 1: deterministic, on the calling thread.
    void SetThreads(int n) { threads_ = n; }
    int threads() const { return threads_; }

    // ---- channels outside a render
    // The layer (and scale) whose channels the channel suite serves when no
    // render runs, as during an event command. Null: no layer.
    void SetEventLayer(const Layer* layer, RenderScale scale = {});

    // ---- the per-pixel sampler's fault switch
    // Fails the nth SampleAt call (1-based, counted only while armed) with
    // `code`; nth 0 disarms. Meant for single-threaded renders.
    void FailSampleAt(int64_t nth, int32_t code);
    int64_t sample_calls() const { return sample_calls_.load(std::memory_order_relaxed); }

    // ---- the info area (two lines)
    const std::array<std::string, 2>& info_text() const { return info_; }
    int info_updates() const { return info_updates_; }

    // ---- events (events.cpp)
    // Sends the event to the effect when it registered for the window; the
    // channel suite then serves the event layer at its scale, which the input
    // record's scale fields carry during the call.
    ClickResult Click(const ClickRequest& request);
    int32_t Click(int window_type, int32_t x, int32_t y, int32_t event_type = kv::kEventClick) {
        return Click(ClickRequest{window_type, x, y, event_type, false}).code;
    }
    void SetWindowView(double zoom, double scroll_x, double scroll_y) {
        window_view_ = {zoom, scroll_x, scroll_y};
    }
    void SetLayerInComp(double pos_x, double pos_y, double scale) {
        layer_in_comp_ = {pos_x, pos_y, scale};
    }
    const WindowView& window_view() const { return window_view_; }
    const LayerInComp& layer_in_comp() const { return layer_in_comp_; }
    int64_t clicks_withheld() const { return clicks_withheld_; }  // not sent: not registered

    // ---- for the services (kvhost's own files)
    static Host* FromRef(void* effect_ref) { return static_cast<Host*>(effect_ref); }
    static Host* Current();  // the host whose call runs on this thread
    // Makes a host current on this thread for calls that bypass Call (tests
    // that drive the effect's helpers directly).
    class Use {
    public:
        explicit Use(Host& h);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Host* prev_;
    };
    kv::LayerRequest last_layer_request{};  // as HostCheckoutLayer received it
    const RenderRequest* current_render() const { return current_render_; }
    Image* NewWorldImage(int width, int height, int bits);  // owned by the host
    bool DisposeWorldImage(Image* image);
    void SetInfo(const char* l1, const char* l2);
    int64_t unknown_disposals() const { return unknown_disposals_; }

private:
    Host() = default;
    void InitRecords();
    void CheckRegistration();  // after global set-up
    friend struct HostServices;

    std::unique_ptr<Module> module_;
    std::shared_ptr<const Registration> registration_;  // null: loaded without it
    std::vector<std::string> registration_warnings_;
    kv::InRecord in_{};
    kv::OutRecord out_{};
    kv::UtilityTable utils_{};
    kv::SuiteBroker broker_{};
    Ledger ledger_;
    Faults faults_;
    bool message_overrun_ = false;

    std::map<int, std::string> translation_;
    std::vector<std::string> loaded_entries_;

    std::map<std::pair<std::string, int32_t>, const void*> suites_;

    std::vector<ParamDecl> params_;
    std::map<int, ParamValue> param_values_;
    std::optional<kv::UIRegistration> ui_reg_;

    std::map<Image*, std::unique_ptr<Image>> worlds_;
    std::vector<std::unique_ptr<StringTable>> string_tables_;
    std::vector<void**> handles_;
    int64_t unknown_disposals_ = 0;  // handles, worlds or tables the host never gave out

    int threads_ = 0;
    std::array<std::string, 2> info_;
    int info_updates_ = 0;
    WindowView window_view_;
    LayerInComp layer_in_comp_;
    int64_t clicks_withheld_ = 0;

    // Per-render state, valid while Render runs.
    const RenderRequest* current_render_ = nullptr;
    std::shared_ptr<Image> input_image_;
    kv::EffectWorld input_world_{};
    kv::EffectWorld output_world_{};
    std::shared_ptr<Image> output_image_;

    // Channels: the event layer, and every checked-out block's storage by
    // the id kept in the block.
    const Layer* event_layer_ = nullptr;
    RenderScale event_scale_;
    std::map<uint64_t, Block> channel_blocks_;  // checked-out depth and other channel data
    uint64_t next_block_id_ = 0;

    // The sampler's fault switch: read by SampleAt on any thread, so kept
    // in relaxed atomics; only nth != 0 is checked on the fast path.
    std::atomic<int64_t> sample_fail_nth_{0};
    std::atomic<int64_t> sample_calls_{0};
    std::atomic<int32_t> sample_fail_code_{0};
};

// Scales a full-resolution image to the render scale by area averaging
// (the host's own way of making a scaled input).
std::shared_ptr<Image> ScaleImage(const Image& src, int width, int height);

// The scaled size of a full-resolution length: trunc(num / den * length),
// never below 0.
int ScaledLength(int length, int32_t num, uint32_t den);

}  // namespace kvhost
