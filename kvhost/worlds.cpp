// "PF World Suite" 2: new worlds (always cleared, when their pixels are
// first looked at: deferred.h), disposal, pixel format.
#include "kvhost/worlds.h"

#include <cstring>

#include "kvhost/host_state.h"

namespace kvhost {

Image* WorldStore::New(int width, int height, int bits) {
    auto img = std::make_unique<Image>(width, height, bits, Image::Unfilled{});
    Image* p = img.get();
    images[p] = std::move(img);
    return p;
}

bool WorldStore::Dispose(Image* image) {
    auto it = images.find(image);
    if (it == images.end()) {
        ++unknown_disposals;
        return false;
    }
    images.erase(it);
    return true;
}

namespace {

// A world's pixels are bounded so that a nonsense size cannot make the host
// allocate without limit: 2^28 pixels, 4 GiB of float pixels.
constexpr int64_t kMaxWorldPixels = int64_t(1) << 28;

int32_t NewWorld(void* ref, int32_t width, int32_t height, uint8_t /*clear*/, uint32_t format,
                 kv::EffectWorld* world) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("WorldSuite.NewWorld")) return err;
    const int bits = BitsForFormat(format);
    if (!world || !bits || width < 0 || height < 0 ||
        int64_t(width) * int64_t(height) > kMaxWorldPixels)
        return kv::ErrHostService;
    Image* img = h.worlds.New(width, height, bits);
    h.deferred.Fill(img, 0);
    img->Bind(world);
    h.ledger.Open("world");
    return 0;
}

int32_t DisposeWorld(void* ref, kv::EffectWorld* world) {
    HostState& h = HostState::Of(ref);
    int32_t err = h.Enter("WorldSuite.DisposeWorld");
    WorldView v = ViewOf(world);
    if (v.valid && h.worlds.Owns(v.owner)) h.deferred.Dispose(v.owner, h.rows.Now());
    if (!v.valid || !h.worlds.Dispose(v.owner)) return err ? err : kv::ErrHostService;
    h.ledger.Close("world");
    std::memset(world, 0, sizeof *world);
    return err;
}

int32_t GetWorldPixelFormat(const kv::EffectWorld* world, uint32_t* format) {
    HostState* h = HostState::Current();
    if (h)
        if (int32_t err = h->Enter("WorldSuite.GetWorldPixelFormat")) return err;
    WorldView v = ViewOf(world);
    if (!v.valid || !format) return kv::ErrHostService;
    *format = v.format;
    return 0;
}

const kv::WorldSuite kWorld = {NewWorld, DisposeWorld, GetWorldPixelFormat};

}  // namespace

void InstallWorlds(HostState& h) { h.suites.Register(kv::kWorldSuite, kv::kWorldSuiteVersion, &kWorld); }

}  // namespace kvhost
