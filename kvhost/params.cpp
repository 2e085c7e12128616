// Parameters: declarations kept, values handed out at the requested time.
#include <cmath>
#include <cstring>

#include "kvhost/params.h"

#include <algorithm>

#include "kvhost/host_state.h"

namespace kvhost {

ParamValue ParamValue::Keyframes(std::vector<std::pair<double, double>> keys) {
    ParamValue v;
    // At relies on ascending times. The stable sort keeps keys of equal time in the order given,
    // which makes a jump: with (5, 2) then (5, 3), time 5 reads 2 and any later time starts from
    // 3.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    v.keys = std::move(keys);
    return v;
}

double ParamValue::At(double time) const {
    if (keys.empty()) return 0.0;
    // Times outside the keys hold the nearest end value; nothing is extrapolated.
    if (time <= keys.front().first) return keys.front().second;
    if (time >= keys.back().first) return keys.back().second;
    for (size_t i = 1; i < keys.size(); ++i) {
        const auto& [t1, v1] = keys[i];
        if (time <= t1) {
            const auto& [t0, v0] = keys[i - 1];
            if (t1 == t0) return v1;
            // Linear between the two keys: from (0, 10) to (10, 30), time 4 gives 10 + 20 * 4 / 10
            // = 18.
            return v0 + (v1 - v0) * (time - t0) / (t1 - t0);
        }
    }
    // A NaN time ends up here, since it fails each comparison above.
    return keys.back().second;
}

namespace {

int32_t AddParam(void* ref, int32_t index, kv::ParamRecord* rec) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("HostAddParam")) return err;
    // Only -1, meaning append, is accepted as an index.
    if (!rec || index != -1) return kv::ErrHostService;
    ParamDecl d;
    std::memcpy(&d.record, rec, sizeof *rec);
    // Ends the name whatever the effect left in its last byte.
    d.record.name[sizeof d.record.name - 1] = '\0';
    h.params.decls.push_back(d);
    return 0;
}

int32_t RegisterUI(void* ref, const kv::UIRegistration* reg) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("HostRegisterUI")) return err;
    if (!reg) return kv::ErrHostService;
    h.params.ui = *reg;
    return 0;
}

int32_t CheckoutParam(void* ref, int32_t index, int32_t time, int32_t /*step*/,
                      uint32_t /*scale*/, kv::ParamRecord* rec) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("HostCheckoutParam")) return err;
    const auto& params = h.params.decls;
    // Indices are 1-based, so 0 is refused and index 1 reads decls[0].
    if (!rec || index < 1 || size_t(index) > params.size()) return kv::ErrHostService;
    const ParamDecl& d = params[size_t(index - 1)];
    std::memcpy(rec, &d.record, sizeof *rec);
    const auto& values = h.params.values;
    auto it = values.find(index);
    // An entry without keys counts as not set, and the declared value is used; At would give 0 for
    // it.
    double v = (it != values.end() && !it->second.keys.empty()) ? it->second.At(time)
                                                                : d.record.value;
    // As a host clamps what a user types; NaN is passed on as it is.
    if (v < d.record.valid_min) v = d.record.valid_min;
    if (v > d.record.valid_max) v = d.record.valid_max;
    rec->value = v;
    h.params.last_checkout[index] = {time, v};
    // Opened after the last check that can refuse, so a failed checkout leaves nothing to check
    // in.
    h.ledger.Open("param");
    return 0;
}

int32_t CheckinParam(void* ref, kv::ParamRecord* rec) {
    HostState& h = HostState::Of(ref);
    int32_t err = h.Enter("HostCheckinParam");
    // A null record leaves the ledger as it was and takes precedence over the error from Enter.
    if (!rec) return kv::ErrHostService;
    h.ledger.Close("param");  // taken back even when the host then reports a failure
    return err;
}

}  // namespace

void InstallParams(HostState& h) {
    h.in.add_param = AddParam;
    h.in.register_ui = RegisterUI;
    h.in.checkout_param = CheckoutParam;
    h.in.checkin_param = CheckinParam;
}

}  // namespace kvhost
