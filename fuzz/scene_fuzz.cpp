/*
 * Turns a byte string into one complete run of the effect on a fresh host and reports the first
 * invariant that does not hold. Run draws each choice from a Reader, so the order of the draws is
 * the input format: adding, removing or moving one changes the scene that a saved input produces.
 * The scene is built first, then come set-up, the slider values, perhaps an injected fault, a
 * render, a click and set-down. The host's ledger and probes are examined last, when everything
 * acquired should have been given back.
 */
#include "fuzz/scene_fuzz.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "effect/params.h"
#include "kvhost/kvhost.h"
#include "kvhost/test_probe.h"

namespace fuzzscene {
namespace {

// That is 262144 pixels, as many as in a 512 by 512 image.
constexpr int64_t kMaxPixels = int64_t(1) << 18;  // per image, at full and at render scale

// Reads the fuzz input front to back; zeros once it runs out.
class Reader {
public:
    Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    // Since a spent input yields zeros, even an empty one describes a whole scene and no draw can
    // fail.
    uint8_t Byte() { return i_ < n_ ? d_[i_++] : 0; }
    // Lowest byte first on every platform: the bytes 01 02 00 00 give 513.
    uint32_t U32() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v |= uint32_t(Byte()) << (8 * k);
        return v;
    }
    int32_t I32() { return int32_t(U32()); }
    // One byte chooses the entry, so a table of more than 256 entries would have some that are
    // never picked.
    template <typename T, size_t N>
    T Pick(const T (&table)[N]) { return table[Byte() % N]; }

private:
    const uint8_t* d_;
    size_t n_;
    size_t i_ = 0;
};

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Around the pyramid's limits (a level needs both halves above 2) and the
// shapes that end rows or columns early.
const int kSizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 16, 17, 24, 25, 31, 32, 33,
                      63, 64, 65, 100, 127, 128, 129, 255, 256, 257, 1023, 1024, 1025, 2047,
                      2048, 2049, 3000, 4097};

struct Scale {
    int32_t num;
    uint32_t den;
};
const Scale kScales[] = {{1, 1}, {1, 2}, {1, 4}, {1, 8}, {3, 7}, {2, 3}, {5, 3}, {0, 1},
                         {1, 0}, {0, 0}, {-1, 2}, {7, 16}, {1, 3}, {INT32_MAX, 1},
                         {INT32_MIN, 1}, {1, UINT32_MAX}};

const double kFocal[] = {0, 5, -5, 12.5, 1e7, -1e7, 1e-30, 3e38, kNaN, kInf, -kInf, 123.456};
const double kRadius[] = {0, 0.25, 1, 2, 3, 7.5, 50, 100, 1000, 1e30, kNaN, kInf, -1};
const double kThickness[] = {0, 0.5, 3, 10, 1e4, 1e-40, kNaN, kInf, -3};
const double kBias[] = {0, 25, 50, 75, 100, kNaN, kInf, -kInf, 1e9};

const float kDepths[] = {0.f, 1.f, 5.f, 7.5f, -3.f, 19.f, 1e-40f, -1e-40f, 1e30f, -1e30f,
                         3.4e38f, -3.4e38f, 2e7f, -2e7f, 1e7f, kNaN, kInf, -kInf};

const int32_t kWindows[] = {kv::kWindowComp, kv::kWindowLayer, 2, 3, -1, INT32_MAX};
const double kZoom[] = {1, 0.5, 2, 0.25, 3, 0, -1, 1e-9, 1e9, kNaN, kInf};

// Any value the fuzz input asks for: a table entry, or its raw bits.
float AnyFloat(Reader& r, const float* table, size_t n) {
    const uint8_t b = r.Byte();
    // 224 of the 256 byte values choose from the table; the other 32 take four more bytes as a raw
    // bit pattern, which can be any float, NaNs and denormals included.
    if (b < 224) return table[b % n];
    uint32_t bits = r.U32();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Integer pixels cannot hold an infinity or NaN, so only 32-bit images are scanned.
bool AllFinite(const kvhost::Image& img) {
    if (img.bits() != 32) return true;
    for (int y = 0; y < img.height(); ++y) {
        const float* p = reinterpret_cast<const float*>(img.row(y));
        for (int i = 0; i < img.width() * 4; ++i)
            if (!std::isfinite(p[i])) return false;
    }
    return true;
}

// The scene's layer: an image, and channels of every shape a host may hand out.
kvhost::Layer MakeLayer(Reader& r, int w, int h, int bits, bool* input_finite) {
    kvhost::Layer layer;
    auto img = std::make_shared<kvhost::Image>(w, h, bits);
    uint32_t s = r.U32() | 1;
    const uint8_t special = r.Byte();  // 32 bits: some pixels not finite
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 4; ++x) {
            // A linear congruential generator that relies on unsigned wrap-around. The samples are
            // taken from its upper bits, because the low bits of such a generator repeat after
            // short periods.
            s = s * 1664525u + 1013904223u;
            if (bits == 8) img->row(y)[x] = uint8_t(s >> 24);
            else if (bits == 16) reinterpret_cast<uint16_t*>(img->row(y))[x] = uint16_t((s >> 17) % 32769);
            else {
                // 24 bits fit a float exactly, so the value lies in [0, 1) and never rounds up to
                // 1.
                float v = float(s >> 8) / float(1 << 24);
                // When the special byte is above 200, about one sample in sixteen becomes an
                // infinity or a NaN, chosen by bit 8.
                if (special > 200 && (s >> 28) == 0) v = (s & 0x100) ? kInf : kNaN;
                reinterpret_cast<float*>(img->row(y))[x] = v;
            }
        }
    *input_finite = AllFinite(*img);
    layer.image = img;
    const int32_t origins[] = {0, 1, -1, 3, -7, 1 << 20, -(1 << 20), INT32_MAX, INT32_MIN};
    layer.origin_x = r.Pick(origins);
    layer.origin_y = r.Pick(origins);

    const uint8_t channels = r.Byte() % 4;  // 0: none
    for (int k = 0; k < channels; ++k) {
        kvhost::Channel c;
        const uint8_t kind = r.Byte();
        // The two remainders vary independently: kind 4 changes only the channel type, 6 only the
        // data type, and 34 both.
        c.type = kind % 5 == 4 ? 0x4E524D4C : kv::kChannelDepth;  // an "NRML" channel at times
        c.data_type = kind % 7 == 6 ? 0x464C5438 : kv::kDataFloat4;
        c.dimension = 1 + r.Byte() % 3;
        c.width = w;
        c.height = h;
        const int pad = r.Byte() % 3;  // floats after each row's pixels
        // With w = 5, dimension 2 and pad 1, a row is 11 floats or 44 bytes. The value count below
        // uses the same row length, so the padded rows fit the storage.
        c.row_bytes = pad ? (w * c.dimension + pad) * 4 : 0;
        // The block width can be anything from 0 to w + 1, so it may be smaller than the layer or
        // one larger; the height below likewise.
        if (r.Byte() % 4 == 0) c.block_width = r.Byte() % (w + 2);
        if (r.Byte() % 4 == 0) c.block_height = r.Byte() % (h + 2);
        const size_t n = size_t(w * c.dimension + pad) * size_t(h);
        c.values.resize(n);
        const uint8_t mode = r.Byte() % 3;
        uint32_t t = r.U32() | 1;
        const float fixed = AnyFloat(r, kDepths, std::size(kDepths));
        // Mode 0 fills the channel with one value, mode 1 repeats a ramp from 0 to 23, and mode 2
        // picks from kDepths at random.
        for (size_t i = 0; i < n; ++i) {
            t = t * 1664525u + 1013904223u;
            c.values[i] = mode == 0   ? fixed
                          : mode == 1 ? float(i % 24)
                                      : kDepths[(t >> 24) % std::size(kDepths)];
        }
        layer.channels.push_back(std::move(c));
    }
    return layer;
}

}  // namespace

std::string Run(const std::string& module_path, const uint8_t* data, size_t size) {
    Reader r(data, size);
    std::string error;
    auto host = kvhost::Host::Load(module_path, &error);
    if (!host) return "load: " + error;
    kvhost::Host& h = *host;

    // ---- the scene
    int w = r.Byte() < 200 ? r.Pick(kSizes) : 1 + int(r.U32() % 3000);
    int ht = r.Byte() < 200 ? r.Pick(kSizes) : 1 + int(r.U32() % 3000);
    // The height gives way, not the width: 4097 by 4097 becomes 4097 by 63, since 262144 / 4097
    // rounds down to 63.
    if (int64_t(w) * ht > kMaxPixels) ht = std::max<int>(1, int(kMaxPixels / w));
    const int bits_table[] = {8, 16, 32};
    const int bits = r.Pick(bits_table);
    Scale sx = r.Pick(kScales), sy = r.Byte() % 2 ? sx : r.Pick(kScales);
    // An upscale that would take more memory than the scene may use is
    // brought back to full size; every other scale is kept as it is.
    if (int64_t(kvhost::ScaledLength(w, sx.num, sx.den)) *
            kvhost::ScaledLength(ht, sy.num, sy.den) > kMaxPixels)
        sx = sy = {1, 1};
    bool input_finite = true;
    const kvhost::Layer layer = MakeLayer(r, w, ht, bits, &input_finite);
    const int out_bits_table[] = {0, 0, 0, 8, 16, 32};
    const int out_bits = r.Pick(out_bits_table);
    h.SetThreads(r.Byte() % 3 == 0 ? 1 : 0);

    // ---- set-up
    if (int32_t err = h.GlobalSetup()) return "global set-up failed: " + std::to_string(err);
    // Both set-up steps run before a fault can be armed, so an error from either is reported as a
    // broken invariant.
    if (int32_t err = h.ParamsSetup()) return "parameter set-up failed: " + std::to_string(err);
    h.SetParam(kv::ParamFocalPlane, r.Pick(kFocal));
    h.SetParam(kv::ParamMaxRadius, r.Pick(kRadius));
    h.SetParam(kv::ParamThickness, r.Pick(kThickness));
    h.SetParam(kv::ParamFocalBias, r.Pick(kBias));
    // Now and then one host service fails on the way.
    if (r.Byte() % 5 == 0) h.faults().FailCall(1 + r.Byte() % 48, 1 + r.Byte() % 600);

    // ---- pre-render and render
    kvhost::RenderRequest req;
    req.layer = &layer;
    req.scale = {sx.num, sx.den, sy.num, sy.den};
    req.output_bits = out_bits;
    req.time.time = r.I32();
    // An error code is an accepted outcome here, as a service may have been made to fail. Finite
    // output is demanded only of a render that succeeded on finite pixels.
    const kvhost::RenderResult res = h.Render(req);
    if (res.code() == 0 && res.output && input_finite && !AllFinite(*res.output))
        return "a render of finite pixels left a pixel that is not finite";

    // ---- a click
    h.SetEventLayer(&layer, req.scale);
    h.SetWindowView(r.Pick(kZoom), double(r.I32()), double(r.I32()) / 3.0);
    h.SetLayerInComp(double(r.I32()) / 7.0, double(r.I32()), r.Pick(kZoom));
    kvhost::ClickRequest click;
    click.window_type = r.Pick(kWindows);
    click.x = r.I32();
    click.y = r.I32();
    click.event_type = r.Byte() % 8 == 0 ? int32_t(r.Byte()) : kv::kEventClick;
    click.ignore_registration = r.Byte() % 4 == 0;
    // Unlike the render, a click must return 0 whatever happens, even with a fault armed or an
    // unknown window type.
    const kvhost::ClickResult cr = h.Click(click);
    if (cr.code != 0) return "a click returned " + std::to_string(cr.code);
    // The layer is a local declared after the host and so destroyed before it; the host must not
    // be left with its address.
    h.SetEventLayer(nullptr);

    // ---- set-down
    h.faults().Reset();
    // The faults are reset first so that none can strike during set-down and upset the ledger.
    if (h.in().global_data) h.GlobalSetdown();
    if (!h.ledger().Balanced()) return "ledger: " + h.ledger().Unbalanced();
    if (kvhost::HostProbe(h).unknown_disposals() != 0) return "the effect gave back something it was never given";
    if (kvhost::HostProbe(h).message_overrun()) return "the effect wrote past the message text";
    return {};
}

}  // namespace fuzzscene
