// The suite broker, the world suite and the info-area suite.
#include <cstring>
#include <string>

#include "kvhost/services.h"

namespace kvhost {
namespace {

std::string SuiteKey(const char* name, int32_t version) {
    return std::string("suite:") + name + "/" + std::to_string(version);
}

int32_t Acquire(const char* name, int32_t version, const void** table) {
    Host* h = Host::Current();
    if (!table) return kv::ErrHostService;
    *table = nullptr;
    if (!h || !name) return kv::ErrHostService;
    if (int32_t err = h->Enter((std::string("AcquireSuite:") + name).c_str())) return err;
    auto& suites = HostServices::suites(*h);
    auto it = suites.find({name, version});
    if (it == suites.end()) return kv::ErrHostService;
    *table = it->second;
    h->ledger().Open(SuiteKey(name, version));
    return 0;
}

int32_t Release(const char* name, int32_t version) {
    Host* h = Host::Current();
    if (!h || !name) return kv::ErrHostService;
    int32_t err = h->Enter((std::string("ReleaseSuite:") + name).c_str());
    h->ledger().Close(SuiteKey(name, version));
    return err;
}

// ---- "PF World Suite" 2

constexpr int64_t kMaxWorldPixels = int64_t(1) << 28;

int32_t NewWorld(void* ref, int32_t width, int32_t height, uint8_t /*clear*/, uint32_t format,
                 kv::EffectWorld* world) {
    Host& h = HostServices::Of(ref);
    if (int32_t err = h.Enter("WorldSuite.NewWorld")) return err;
    const int bits = BitsForFormat(format);
    if (!world || !bits || width < 0 || height < 0 ||
        int64_t(width) * int64_t(height) > kMaxWorldPixels)
        return kv::ErrHostService;
    Image* img = h.NewWorldImage(width, height, bits);  // always cleared
    img->Bind(world);
    h.ledger().Open("world");
    return 0;
}

int32_t DisposeWorld(void* ref, kv::EffectWorld* world) {
    Host& h = HostServices::Of(ref);
    int32_t err = h.Enter("WorldSuite.DisposeWorld");
    WorldView v = ViewOf(world);
    if (!v.valid || !h.DisposeWorldImage(v.owner)) return err ? err : kv::ErrHostService;
    h.ledger().Close("world");
    std::memset(world, 0, sizeof *world);
    return err;
}

int32_t GetWorldPixelFormat(const kv::EffectWorld* world, uint32_t* format) {
    Host* h = Host::Current();
    if (h)
        if (int32_t err = h->Enter("WorldSuite.GetWorldPixelFormat")) return err;
    WorldView v = ViewOf(world);
    if (!v.valid || !format) return kv::ErrHostService;
    *format = v.format;
    return 0;
}

const kv::WorldSuite kWorld = {NewWorld, DisposeWorld, GetWorldPixelFormat};

// ---- "PF KV Adv App Suite" 1

int32_t ShowInfoText(const char* l1, const char* l2) {
    Host* h = Host::Current();
    if (!h) return kv::ErrHostService;
    if (int32_t err = h->Enter("AdvAppSuite.ShowInfoText")) return err;
    h->SetInfo(l1, l2);
    return 0;
}

kv::AdvAppSuite MakeAdvApp() {
    kv::AdvAppSuite s{};
    s.show_info_text = ShowInfoText;
    return s;
}
const kv::AdvAppSuite kAdvApp = MakeAdvApp();

}  // namespace

void HostServices::InstallBroker(Host& h) {
    h.broker_.acquire = Acquire;
    h.broker_.release = Release;
    h.RegisterSuite(kv::kWorldSuite, kv::kWorldSuiteVersion, &kWorld);
    h.RegisterSuite(kv::kAdvAppSuite, kv::kSuiteVersion1, &kAdvApp);
}

}  // namespace kvhost
