#include "kvhost/kvhost.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kvhost/services.h"
#include "kvhost/thread_pool.h"

namespace kvhost {
namespace {
thread_local Host* t_current = nullptr;

// Makes `h` the current host of this thread for the length of one call.
class CurrentScope {
public:
    explicit CurrentScope(Host* h) : prev_(t_current) { t_current = h; }
    ~CurrentScope() { t_current = prev_; }

private:
    Host* prev_;
};
}  // namespace

ParamValue ParamValue::Keyframes(std::vector<std::pair<double, double>> keys) {
    ParamValue v;
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    v.keys = std::move(keys);
    return v;
}

double ParamValue::At(double time) const {
    if (keys.empty()) return 0.0;
    if (time <= keys.front().first) return keys.front().second;
    if (time >= keys.back().first) return keys.back().second;
    for (size_t i = 1; i < keys.size(); ++i) {
        const auto& [t1, v1] = keys[i];
        if (time <= t1) {
            const auto& [t0, v0] = keys[i - 1];
            if (t1 == t0) return v1;
            return v0 + (v1 - v0) * (time - t0) / (t1 - t0);
        }
    }
    return keys.back().second;
}

int ScaledLength(int length, int32_t num, uint32_t den) {
    if (den == 0 || length <= 0) return 0;
    double v = std::trunc(double(num) / double(den) * double(length));
    if (!(v > 0)) return 0;
    return v > 1 << 20 ? 1 << 20 : int(v);
}

std::shared_ptr<Image> ScaleImage(const Image& src, int width, int height) {
    auto dst = std::make_shared<Image>(width, height, src.bits());
    if (width <= 0 || height <= 0 || src.width() <= 0 || src.height() <= 0) return dst;
    const double fx = double(src.width()) / width, fy = double(src.height()) / height;
    const int channels = 4;
    ParallelFor(height, [&](int64_t yy) {
        const int y = int(yy);
        const double y0 = y * fy, y1 = (y + 1) * fy;
        for (int x = 0; x < width; ++x) {
            const double x0 = x * fx, x1 = (x + 1) * fx;
            double acc[4] = {0, 0, 0, 0}, wsum = 0;
            for (int sy = int(y0); sy < std::min(src.height(), int(std::ceil(y1))); ++sy) {
                const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
                for (int sx = int(x0); sx < std::min(src.width(), int(std::ceil(x1))); ++sx) {
                    const double w =
                        wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
                    for (int c = 0; c < channels; ++c) {
                        double v;
                        if (src.bits() == 8) v = src.row(sy)[sx * 4 + c];
                        else if (src.bits() == 16)
                            v = reinterpret_cast<const uint16_t*>(src.row(sy))[sx * 4 + c];
                        else v = reinterpret_cast<const float*>(src.row(sy))[sx * 4 + c];
                        acc[c] += w * v;
                    }
                    wsum += w;
                }
            }
            for (int c = 0; c < channels; ++c) {
                const double v = wsum > 0 ? acc[c] / wsum : 0;
                if (src.bits() == 8) dst->row(y)[x * 4 + c] = uint8_t(std::lround(v));
                else if (src.bits() == 16)
                    reinterpret_cast<uint16_t*>(dst->row(y))[x * 4 + c] = uint16_t(std::lround(v));
                else reinterpret_cast<float*>(dst->row(y))[x * 4 + c] = float(v);
            }
        }
        return int32_t(0);
    });
    return dst;
}

std::unique_ptr<Host> Host::Load(const std::string& module_path, std::string* error) {
    auto module = Module::Open(module_path, error);
    if (!module) return nullptr;
    std::unique_ptr<Host> h(new Host);
    h->module_ = std::move(module);
    h->InitRecords();
    return h;
}

Host::~Host() {
    for (void** handle : handles_) {
        std::free(*handle);
        delete handle;
    }
}

void Host::InitRecords() {
    std::memset(&in_, 0, sizeof in_);
    std::memset(&out_, 0, sizeof out_);
    in_.utils = &utils_;
    in_.effect_ref = this;
    in_.broker = &broker_;
    in_.quality = 0;
    in_.time_step = 1;
    in_.time_scale = 24;
    in_.scale_x_num = in_.scale_y_num = 1;
    in_.scale_x_den = in_.scale_y_den = 1;
    HostServices::InstallUtility(*this);
    HostServices::InstallStrings(*this);
    HostServices::InstallBroker(*this);
    HostServices::InstallParams(*this);
    HostServices::InstallRenderSuites(*this);
}

Host* Host::Current() { return t_current; }

Host::Use::Use(Host& h) : prev_(t_current) { t_current = &h; }
Host::Use::~Use() { t_current = prev_; }

int32_t Host::Call(int32_t command, void* extra) {
    CurrentScope scope(this);
    ClearOutRecord();
    const int32_t err = module_->entry()(command, &in_, &out_, nullptr, nullptr, extra);
    if (command == kv::CmdGlobalSetup && err == 0) CheckRegistration();
    return err;
}

void Host::ClearOutRecord() {
    out_.flags = 0;
    out_.flags2 = 0;
    std::memset(out_.message, 0, sizeof out_.message);
}

std::string Host::Message() const {
    return std::string(out_.message, strnlen(out_.message, sizeof out_.message));
}

void Host::SetBrokerEnabled(bool on) { in_.broker = on ? &broker_ : nullptr; }

void Host::RegisterSuite(const std::string& name, int32_t version, const void* table) {
    suites_[{name, version}] = table;
}

void Host::SetParam(int index, ParamValue value) { param_values_[index] = std::move(value); }

void Host::SetInfo(const char* l1, const char* l2) {
    info_[0] = l1 ? l1 : "";
    info_[1] = l2 ? l2 : "";
    ++info_updates_;
}

Image* Host::NewWorldImage(int width, int height, int bits) {
    auto img = std::make_unique<Image>(width, height, bits);
    Image* p = img.get();
    worlds_[p] = std::move(img);
    return p;
}

bool Host::DisposeWorldImage(Image* image) {
    auto it = worlds_.find(image);
    if (it == worlds_.end()) {
        ++unknown_disposals_;
        return false;
    }
    worlds_.erase(it);
    return true;
}

// ---------------------------------------------------------------- rendering

namespace {

int32_t CheckoutLayer(void* ref, int32_t layer, int32_t id, const kv::LayerRequest* request,
                      int32_t /*time*/, int32_t /*step*/, uint32_t /*scale*/,
                      kv::LayerCheckoutInfo* info) {
    Host& h = HostServices::Of(ref);
    if (int32_t err = h.Enter("HostCheckoutLayer")) return err;
    if (layer != 0 || id != 0 || !request || !info) return kv::ErrHostService;
    h.ledger().Open("layer");
    h.last_layer_request = *request;
    std::memset(info, 0, sizeof *info);
    // Solid: the scaled input is fully opaque.
    const Image* img = HostServices::input_image(h).get();
    const bool solid = img && img->Opaque();
    info->solid = solid ? 1 : 0;
    return 0;
}

int32_t CheckoutLayerPixels(void* ref, int32_t id, kv::EffectWorld** world) {
    Host& h = HostServices::Of(ref);
    if (int32_t err = h.Enter("HostCheckoutLayerPixels")) return err;
    if (!world || id != 0) return kv::ErrHostService;
    const RenderRequest* r = h.current_render();
    *world = (r && !r->withhold_input) ? &HostServices::input_world(h) : nullptr;
    return 0;
}

int32_t CheckoutOutput(void* ref, kv::EffectWorld** world) {
    Host& h = HostServices::Of(ref);
    if (int32_t err = h.Enter("HostCheckoutOutput")) return err;
    if (!world) return kv::ErrHostService;
    *world = &HostServices::output_world(h);
    return 0;
}

}  // namespace
}  // namespace kvhost

namespace kvhost {

RenderResult Host::Render(const RenderRequest& req) {
    RenderResult result;
    if (!req.layer || !req.layer->image) {
        result.pre_render_code = kv::ErrHostService;
        return result;
    }
    const Image& full = *req.layer->image;
    const int w = ScaledLength(full.width(), req.scale.x_num, req.scale.x_den);
    const int hgt = ScaledLength(full.height(), req.scale.y_num, req.scale.y_den);
    if (w == full.width() && hgt == full.height())
        input_image_ = std::const_pointer_cast<Image>(req.layer->image);  // never written
    else
        input_image_ = ScaleImage(full, w, hgt);
    input_image_->Bind(&input_world_, req.layer->origin_x, req.layer->origin_y);

    in_.width = full.width();
    in_.height = full.height();
    in_.scale_x_num = req.scale.x_num;
    in_.scale_x_den = req.scale.x_den;
    in_.scale_y_num = req.scale.y_num;
    in_.scale_y_den = req.scale.y_den;
    in_.current_time = req.time.time;
    in_.time_step = req.time.step;
    in_.time_scale = req.time.scale;
    current_render_ = &req;

    const int64_t layers_before = ledger_.Opened("layer");
    kv::PreRenderInput pin{};
    pin.request.rect = {0, 0, w, hgt};
    kv::PreRenderOutput pout{};
    kv::PreRenderCallbacks pcb{};
    pcb.checkout_layer = CheckoutLayer;
    kv::PreRenderArgs pargs{&pin, &pout, &pcb};
    result.pre_render_code = Call(kv::CmdSmartPreRender, &pargs);
    result.pre_render = pout;
    result.requested = last_layer_request;

    if (result.pre_render_code == 0) {
        const kv::Rect& r = pout.result_rect;
        // The output is what the effect declared within the frame the host
        // asked for: a declared rectangle cannot make the host allocate more.
        const int ow = int(std::clamp<int64_t>(int64_t(r.right) - r.left, 0, w));
        const int oh = int(std::clamp<int64_t>(int64_t(r.bottom) - r.top, 0, hgt));
        const int bits = req.output_bits ? req.output_bits : full.bits();
        output_image_ = std::make_shared<Image>(ow, oh, bits, 16, kOutputSentinel);
        output_image_->Bind(&output_world_);
        if (req.output_format) SetWorldFormat(&output_world_, *req.output_format);

        kv::SmartRenderCallbacks scb{};
        scb.checkout_layer_pixels = CheckoutLayerPixels;
        scb.checkout_output = CheckoutOutput;
        kv::SmartRenderArgs sargs{nullptr, &scb};
        result.render_code = Call(kv::CmdSmartRender, &sargs);
        result.output = output_image_;
    }
    // The host gives back what the effect checked out of the layer.
    for (int64_t n = ledger_.Opened("layer") - layers_before; n > 0; --n) ledger_.Close("layer");
    current_render_ = nullptr;
    output_image_.reset();
    input_image_.reset();
    std::memset(&input_world_, 0, sizeof input_world_);
    std::memset(&output_world_, 0, sizeof output_world_);
    return result;
}

}  // namespace kvhost
