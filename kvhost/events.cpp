// Events: clicks in the host's windows, the point conversions the effect
// uses to find where a click lands on its layer, and the info area.
#include "kvhost/events.h"

#include <cmath>
#include <cstring>

#include "kvhost/host_state.h"

namespace kvhost {
namespace {

double FromFixed(kv::Fixed f) { return double(f) / 65536.0; }

// Nearest Fixed value, clamped to its range.
kv::Fixed ToFixed(double v) {
    const double f = std::nearbyint(v * 65536.0);
    if (!(f == f)) return 0;
    if (f <= -2147483648.0) return INT32_MIN;
    if (f >= 2147483647.0) return INT32_MAX;
    return kv::Fixed(f);
}

// The host record behind an event's context: the window the event comes from.
struct WindowRecord {
    kv::EventWindowInfo info;
    void* self;  // *context
};

HostState* HostOfRefcon(void* refcon, kv::Handle context, kv::FixedPoint* point) {
    if (!refcon || !context || !*context || !point) return nullptr;
    return static_cast<HostState*>(refcon);
}

// Window pixels to the pixels of what the window shows.
int32_t FrameToSource(void* refcon, kv::Handle context, kv::FixedPoint* point) {
    HostState* h = HostOfRefcon(refcon, context, point);
    if (!h) return kv::ErrHostService;
    if (int32_t err = h->Enter("HostFrameToSource")) return err;
    const WindowView& v = h->events.window_view;
    if (!(v.zoom > 0)) return kv::ErrHostService;
    point->x = ToFixed((FromFixed(point->x) + v.scroll_x) / v.zoom);
    point->y = ToFixed((FromFixed(point->y) + v.scroll_y) / v.zoom);
    return 0;
}

// Composition pixels to layer pixels. The layer does not move over time here.
int32_t CompToLayer(void* refcon, kv::Handle context, int32_t /*time*/, uint32_t /*scale*/,
                    kv::FixedPoint* point) {
    HostState* h = HostOfRefcon(refcon, context, point);
    if (!h) return kv::ErrHostService;
    if (int32_t err = h->Enter("HostCompToLayer")) return err;
    const LayerInComp& l = h->events.layer_in_comp;
    if (!(l.scale != 0)) return kv::ErrHostService;
    point->x = ToFixed((FromFixed(point->x) - l.pos_x) / l.scale);
    point->y = ToFixed((FromFixed(point->y) - l.pos_y) / l.scale);
    return 0;
}

bool Registered(const std::optional<kv::UIRegistration>& reg, int window_type) {
    if (!reg || window_type < 0 || window_type > 30) return false;
    return (reg->field[1] & (int32_t(1) << window_type)) != 0;
}

// ---- "PF KV Adv App Suite" 1

int32_t ShowInfoText(const char* l1, const char* l2) {
    HostState* h = HostState::Current();
    if (!h) return kv::ErrHostService;
    if (int32_t err = h->Enter("AdvAppSuite.ShowInfoText")) return err;
    h->events.info[0] = l1 ? l1 : "";
    h->events.info[1] = l2 ? l2 : "";
    ++h->events.info_updates;
    return 0;
}

kv::AdvAppSuite MakeAdvApp() {
    kv::AdvAppSuite s{};
    s.show_info_text = ShowInfoText;
    return s;
}
const kv::AdvAppSuite kAdvApp = MakeAdvApp();

}  // namespace

void InstallEvents(HostState& h) {
    h.suites.Register(kv::kAdvAppSuite, kv::kSuiteVersion1, &kAdvApp);
}

ClickResult DeliverClick(HostState& h, const ClickRequest& request) {
    ClickResult result;
    if (!request.ignore_registration && !Registered(h.params.ui, request.window_type)) {
        ++h.events.clicks_withheld;
        return result;
    }

    WindowRecord window{};
    window.info.window_type = request.window_type;
    window.self = &window.info;

    kv::EventRecord& e = result.event;
    e.context = &window.self;
    e.type = request.event_type;
    e.x = request.x;
    e.y = request.y;
    // Whatever a host leaves in the answer fields before the effect clears them.
    std::memset(e.answer, 0xA5, sizeof e.answer);
    e.answer_flag = 0xA5;
    e.answer_flags = int32_t(0xA5A5A5A5u);
    e.refcon = &h;
    e.comp_to_layer = CompToLayer;
    e.frame_to_source = FrameToSource;

    // Outside a render the channels come from the event layer, at its scale.
    const RenderScale& scale = h.channels.event_scale;
    h.in.scale_x_num = scale.x_num;
    h.in.scale_x_den = scale.x_den;
    h.in.scale_y_num = scale.y_num;
    h.in.scale_y_den = scale.y_den;

    result.delivered = true;
    result.code = h.Call(kv::CmdEvent, &e);
    e.context = nullptr;  // the window record is gone with this call
    return result;
}

}  // namespace kvhost
