// Parameters: declarations kept, values handed out at the requested time.
#include <cmath>
#include <cstring>

#include "kvhost/services.h"

namespace kvhost {
namespace {

int32_t AddParam(void* ref, int32_t index, kv::ParamRecord* rec) {
    Host& h = HostServices::Of(ref);
    if (int32_t err = h.Enter("HostAddParam")) return err;
    if (!rec || index != -1) return kv::ErrHostService;
    ParamDecl d;
    std::memcpy(&d.record, rec, sizeof *rec);
    d.record.name[sizeof d.record.name - 1] = '\0';
    HostServices::params(h).push_back(d);
    return 0;
}

int32_t RegisterUI(void* ref, const kv::UIRegistration* reg) {
    Host& h = HostServices::Of(ref);
    if (int32_t err = h.Enter("HostRegisterUI")) return err;
    if (!reg) return kv::ErrHostService;
    HostServices::ui_reg(h) = *reg;
    return 0;
}

int32_t CheckoutParam(void* ref, int32_t index, int32_t time, int32_t /*step*/,
                      uint32_t /*scale*/, kv::ParamRecord* rec) {
    Host& h = HostServices::Of(ref);
    if (int32_t err = h.Enter("HostCheckoutParam")) return err;
    auto& params = HostServices::params(h);
    if (!rec || index < 1 || size_t(index) > params.size()) return kv::ErrHostService;
    const ParamDecl& d = params[size_t(index - 1)];
    std::memcpy(rec, &d.record, sizeof *rec);
    auto& values = HostServices::param_values(h);
    auto it = values.find(index);
    double v = (it != values.end() && !it->second.keys.empty()) ? it->second.At(time)
                                                                : d.record.value;
    // As a host clamps what a user types; NaN is passed on as it is.
    if (v < d.record.valid_min) v = d.record.valid_min;
    if (v > d.record.valid_max) v = d.record.valid_max;
    rec->value = v;
    h.last_param_checkout[index] = {time, v};
    h.ledger().Open("param");
    return 0;
}

int32_t CheckinParam(void* ref, kv::ParamRecord* rec) {
    Host& h = HostServices::Of(ref);
    int32_t err = h.Enter("HostCheckinParam");
    if (!rec) return kv::ErrHostService;
    h.ledger().Close("param");  // taken back even when the host then reports a failure
    return err;
}

}  // namespace

void HostServices::InstallParams(Host& h) {
    h.in_.add_param = AddParam;
    h.in_.register_ui = RegisterUI;
    h.in_.checkout_param = CheckoutParam;
    h.in_.checkin_param = CheckinParam;
}

}  // namespace kvhost
