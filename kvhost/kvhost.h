// The stand-in host: loads an effect module and serves it every host service
// it asks for, with a ledger of everything taken and given back and a switch
// to fail any service on demand.
//
// This header is what a host's user needs: loading, the commands, rendering
// a frame, parameters, clicks, the info area, the ledger and the fault
// switch. Each service keeps its own state in its own file (see
// kvhost/host_state.h); what tests look at inside a host is in
// kvhost/test_probe.h.
//
// Threading contract: one Host is driven from one thread at a time. During
// the iterate service the effect's row functions run on the pool's threads;
// only the per-pixel sampling service is called from them, and it reads
// nothing the host changes while rows run. Several Hosts may render at once
// on different threads, also over the same loaded module.
//
// Ownership: the Host owns every world, handle, string table and channel
// block it hands out, and frees what the effect left behind when it goes
// (the ledger says what that was). Layers passed in are only read, and must
// outlive the call (the event layer: until it is replaced).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "kvhost/faults.h"
#include "kvhost/image.h"
#include "kvhost/ledger.h"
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
    // The values where the caller keeps them, laid out as `values` would
    // be: read instead of `values` when not empty, and at the layer's own
    // size handed out where they lie (nothing copied). They must outlive
    // every use of the layer.
    std::span<const float> view;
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
    // Handed each row of the output (its index, pixels and width) that the
    // effect's iterate walk has finished, on the thread that rendered it
    // while the row is still in its cache, for a caller that converts the
    // output as it comes (the Python module's RGBA). Rows made otherwise (a
    // copy, a fill) are not handed over. Null: none is.
    std::function<void(int y, uint8_t* row, int width)> output_row_done;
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

struct HostState;  // every service's state (kvhost/host_state.h)

class Host {
public:
    // Null with *error set when the module cannot be loaded.
    static std::unique_ptr<Host> Load(const std::string& module_path, std::string* error);
    // As the real host loads: reads the registration resource from the file
    // first (kvhost/registration.h), refuses a module that is not an effect
    // and opens the entry point the resource names. After a successful
    // global set-up, registration_warnings() lists every version or flag
    // that set-up reports differently from the resource.
    static std::unique_ptr<Host> LoadRegistered(const std::string& module_path,
                                                std::string* error);
    const Registration* registration() const;  // null: loaded without it
    const std::vector<std::string>& registration_warnings() const;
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

    // The records every call hands the effect.
    kv::InRecord& in();
    kv::OutRecord& out();
    std::string Message() const;  // the output record's message text
    void ClearOutRecord();        // between calls: flags and message

    // ---- the ledger and the fault switch, shared by every service
    Ledger& ledger();
    Faults& faults();

    // ---- strings: entries that replace the effect's default texts, by index
    void SetTranslation(std::map<int, std::string> texts);

    // ---- parameters
    const std::vector<ParamDecl>& params() const;  // as the effect declared them
    // index 1..4 as the effect counts; 0 is the layer.
    void SetParam(int index, ParamValue value);
    const std::optional<kv::UIRegistration>& ui_registration() const;

    // ---- rows: 0 every core; 1 deterministic, on the calling thread.
    void SetThreads(int n);
    // Rows on as many threads as `live` holds when each loop starts (0:
    // every core), until SetThreads; `live` outlives the host's use of it.
    void ShareThreads(const std::atomic<int>& live);

    // ---- channels outside a render
    // The layer (and scale) whose channels the channel suite serves when no
    // render runs, as during an event command. Null: no layer.
    void SetEventLayer(const Layer* layer, RenderScale scale = {});

    // ---- events
    // Sends the event to the effect when it registered for the window; the
    // channel suite then serves the event layer at its scale, which the input
    // record's scale fields carry during the call.
    ClickResult Click(const ClickRequest& request);
    void SetWindowView(double zoom, double scroll_x, double scroll_y);
    void SetLayerInComp(double pos_x, double pos_y, double scale);

    // ---- the info area (two lines), and how often the effect wrote it
    const std::array<std::string, 2>& info_text() const;
    int info_updates() const;

private:
    explicit Host(std::unique_ptr<HostState> state);
    friend class HostProbe;
    friend class UseHost;
    std::unique_ptr<HostState> state_;
};

// The scaled size of a full-resolution length: trunc(num / den * length),
// never below 0.
int ScaledLength(int length, int32_t num, uint32_t den);

}  // namespace kvhost
