// The Host a user drives, over the state every service keeps: loading,
// calling the effect, and what each driver call hands to its service.
#include "kvhost/kvhost.h"

#include <cmath>
#include <cstring>

#include "kvhost/host_state.h"
#include "threads/pool.h"

namespace kvhost {
namespace {
// The host whose effect call is running on this thread, null when none is. Each thread has its own
// slot, so hosts rendering at once on different threads never see one another here.
thread_local HostState* t_current = nullptr;
}  // namespace

HostState* HostState::Current() { return t_current; }
// Scopes nest: each remembers the host it displaced and its destructor puts that one back, so a
// call made inside another on the same thread leaves the outer host current again.
HostState::Scope::Scope(HostState* h) : prev_(t_current) { t_current = h; }
HostState::Scope::~Scope() { t_current = prev_; }

HostState::HostState(std::unique_ptr<Module> m, std::shared_ptr<const Registration> reg)
    : module(std::move(m)), registration(std::move(reg)) {
    // The input record holds the addresses of this object's own members and of the object itself,
    // so a HostState has to stay where it was built; Host keeps it behind a unique_ptr.
    in.utils = &utils;
    in.effect_ref = this;
    in.broker = &broker;
    in.quality = 0;
    in.time_step = 1;
    in.time_scale = 24;
    in.scale_x_num = in.scale_y_num = 1;
    in.scale_x_den = in.scale_y_den = 1;
    InstallUtility(*this);
    InstallStrings(*this);
    InstallBroker(*this);
    InstallWorlds(*this);
    InstallParams(*this);
    InstallChannels(*this);
    InstallSampling(*this);
    InstallIterate(*this);
    InstallEvents(*this);
}

int32_t HostState::Call(int32_t command, void* extra) {
    Scope scope(this);
    // Held until the return, so the settling after the effect's call runs under it too: with a
    // live count set, rows.Now() is 0 and the loop takes its thread count from this share.
    const threads::Share share = rows.Share();  // the host's own loops too
    // Only the flags and the message start afresh; whatever else the output record holds carries
    // over from one command to the next.
    out.flags = 0;
    out.flags2 = 0;
    std::memset(out.message, 0, sizeof out.message);
    const int32_t err = module->entry()(command, &in, &out, nullptr, nullptr, extra);
    // Runs whether or not the effect returned an error.
    deferred.Settle(rows.Now());  // what the effect left behind is done before anyone looks
    if (command == kv::CmdGlobalSetup && err == 0 && registration)
        registration_warnings = CompareWithSetup(*registration, out);
    return err;
}

int ScaledLength(int length, int32_t num, uint32_t den) {
    if (den == 0 || length <= 0) return 0;
    // The fraction is dropped, not rounded: 101 at 1/2 gives 50.5 and so 50. Working in double
    // keeps num times length from overflowing an int.
    double v = std::trunc(double(num) / double(den) * double(length));
    // A negative scale ends here as 0, as does a length scaled below one pixel.
    if (!(v > 0)) return 0;
    // The bound is tested while v is still a double, because converting a value beyond int's range
    // is undefined.
    return v > 1 << 20 ? 1 << 20 : int(v);  // no frame is wider than 2^20 pixels
}

// ---------------------------------------------------------------- loading

Host::Host(std::unique_ptr<HostState> state) : state_(std::move(state)) {}
// Defined here because the header only declares HostState, and destroying the unique_ptr needs the
// complete type.
Host::~Host() = default;

std::unique_ptr<Host> Host::Load(const std::string& module_path, std::string* error) {
    auto module = Module::Open(module_path, error);
    if (!module) return nullptr;
    return std::unique_ptr<Host>(new Host(std::make_unique<HostState>(std::move(module), nullptr)));
}

std::unique_ptr<Host> Host::LoadRegistered(const std::string& module_path, std::string* error) {
    std::string ignored;
    // From here on error can be written through even when the caller passed null.
    if (!error) error = &ignored;
    auto reg = std::make_shared<Registration>();
    if (!ReadRegistration(module_path, reg.get(), error)) return nullptr;
    if (reg->kind != kKindEffect) {
        *error = module_path + " registers kind \"" + reg->kind + "\", not an effect";
        return nullptr;
    }
    if (reg->entry_point.empty()) {
        *error = module_path + " registers no entry point";
        return nullptr;
    }
    // The entry point's name is read from reg here, before reg is moved into the state below.
    auto module = Module::Open(module_path, error, reg->entry_point);
    if (!module) return nullptr;
    return std::unique_ptr<Host>(
        new Host(std::make_unique<HostState>(std::move(module), std::move(reg))));
}

const Registration* Host::registration() const { return state_->registration.get(); }
const std::vector<std::string>& Host::registration_warnings() const {
    return state_->registration_warnings;
}

// ---------------------------------------------------------------- calls

int32_t Host::Call(int32_t command, void* extra) { return state_->Call(command, extra); }
RenderResult Host::Render(const RenderRequest& request) {
    const threads::Share share = state_->rows.Share();  // the output and scaled input on the row threads
    return RunRender(*state_, request);
}

kv::InRecord& Host::in() { return state_->in; }
kv::OutRecord& Host::out() { return state_->out; }

std::string Host::Message() const {
    const kv::OutRecord& o = state_->out;
    // A message that fills its whole array has no terminating zero, so the length is bounded by
    // the array's size.
    return std::string(o.message, strnlen(o.message, sizeof o.message));
}

void Host::ClearOutRecord() {
    state_->out.flags = 0;
    state_->out.flags2 = 0;
    std::memset(state_->out.message, 0, sizeof state_->out.message);
}

Ledger& Host::ledger() { return state_->ledger; }
Faults& Host::faults() { return state_->faults; }

// ---------------------------------------------------------------- services

void Host::SetTranslation(std::map<int, std::string> texts) {
    state_->strings.translation = std::move(texts);
}

const std::vector<ParamDecl>& Host::params() const { return state_->params.decls; }
void Host::SetParam(int index, ParamValue value) {
    state_->params.values[index] = std::move(value);
}
const std::optional<kv::UIRegistration>& Host::ui_registration() const {
    return state_->params.ui;
}

void Host::SetThreads(int n) {
    state_->rows.threads = n;
    // A live count takes precedence over `threads`, so n would have no effect while the pointer
    // stayed set.
    state_->rows.live = nullptr;
}
void Host::ShareThreads(const std::atomic<int>& live) { state_->rows.live = &live; }

void Host::SetEventLayer(const Layer* layer, RenderScale scale) {
    state_->channels.event_layer = layer;
    state_->channels.event_scale = scale;
}

ClickResult Host::Click(const ClickRequest& request) { return DeliverClick(*state_, request); }
// With zoom 2 and scroll_x 10, source column 30 lies at window column 50.
void Host::SetWindowView(double zoom, double scroll_x, double scroll_y) {
    state_->events.window_view = {zoom, scroll_x, scroll_y};
}
// With pos_x 100 and scale 0.5, layer column 40 lies at composition column 120.
void Host::SetLayerInComp(double pos_x, double pos_y, double scale) {
    state_->events.layer_in_comp = {pos_x, pos_y, scale};
}

const std::array<std::string, 2>& Host::info_text() const { return state_->events.info; }
int Host::info_updates() const { return state_->events.info_updates; }

}  // namespace kvhost
