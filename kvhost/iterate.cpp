// "PF Iterate8 Suite" 1 and "PF iterateFloat Suite" 1: IterateArea.
//
// Calls the effect's function once per pixel of the area (clipped to the
// destination world) with that position's source pixel (a zero pixel where
// the source has none) and the destination pixel itself. Rows run on the
// host's pool (RowThreads); the first error found ends the walk.
#include "kvhost/iterate.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "kvhost/host_state.h"
#include "threads/pool.h"

namespace kvhost {
namespace {

template <typename P, typename Fn>
int32_t IterateArea(const char* service, uint32_t format, kv::InRecord* in, kv::EffectWorld* src,
                    const kv::Rect* area, void* refcon, Fn fn, kv::EffectWorld* dst) {
    HostState* hp = HostState::For(in);
    if (!hp) return kv::ErrHostService;
    HostState& h = *hp;
    if (int32_t err = h.Enter(service)) return err;
    const WorldView d = ViewOf(dst);
    if (!fn || !d.valid || d.format != format) return kv::ErrHostService;
    WorldView s;
    if (src) {
        s = ViewOf(src);
        if (!s.valid || s.format != format) return kv::ErrHostService;
    }
    kv::Rect r = area ? *area : kv::Rect{0, 0, d.width, d.height};
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, d.width);
    r.bottom = std::min(r.bottom, d.height);
    if (r.right <= r.left || r.bottom <= r.top) return 0;
    // A destination whose fill waits is filled a row at a time, each row
    // just before its pixels are handed out, the rest after the walk; a
    // sampler reading it meanwhile takes its checked path (the record's key
    // is off), which fills every row first. Everything else that waits is
    // done now.
    const bool by_rows = (!s.valid || s.owner != d.owner) ? h.deferred.SettleAllButRows(d.owner, h.rows.Now())
                                                           : (h.deferred.Settle(h.rows.Now()), false);
    if (by_rows)
        std::memset(dst->host_reserved_b + sizeof(RecordSize) + offsetof(RecordSample, key), 0, sizeof(uint32_t));
    // A caller that converts the render's output as it comes is told of
    // each of its rows once they are done.
    const RenderRequest* req = h.render.request;
    const std::function<void(int, uint8_t*, int)>* row_done =
        req && req->output_row_done && d.owner == h.render.output_image.get() ? &req->output_row_done : nullptr;
    const int32_t err = threads::ParallelFor(
        int64_t(r.bottom) - r.top,
        [&](int64_t i) -> int32_t {
            const int32_t y = r.top + int32_t(i);
            if (by_rows) h.deferred.FillRow(y);
            P* out = reinterpret_cast<P*>(d.data + size_t(y) * d.row_bytes);
            const P* row =
                s.valid && y < s.height ? reinterpret_cast<const P*>(s.data + size_t(y) * s.row_bytes)
                                        : nullptr;
            for (int32_t x = r.left; x < r.right; ++x) {
                P pixel = row && x < s.width ? row[x] : P{};
                if (int32_t e = fn(refcon, x, y, &pixel, out + x)) return e;
            }
            if (row_done) (*row_done)(y, reinterpret_cast<uint8_t*>(out), d.width);
            return 0;
        },
        h.rows.Now());
    if (by_rows) {
        h.deferred.DoneRows();  // the rows outside the area, and those a failed walk left
        d.owner->BindSampling(dst);
    }
    return err;
}

int32_t Iterate8(kv::InRecord* in, int32_t, int32_t, kv::EffectWorld* src, const kv::Rect* area,
                 void* refcon, kv::Pixel8Fn fn, kv::EffectWorld* dst) {
    return IterateArea<kv::Pixel8>("Iterate8Suite.IterateArea", kv::kFormat8, in, src, area,
                                   refcon, fn, dst);
}

int32_t IterateF(kv::InRecord* in, int32_t, int32_t, kv::EffectWorld* src, const kv::Rect* area,
                 void* refcon, kv::PixelFFn fn, kv::EffectWorld* dst) {
    return IterateArea<kv::PixelF>("IterateFloatSuite.IterateArea", kv::kFormat32, in, src, area,
                                   refcon, fn, dst);
}

const kv::Iterate8Suite kIterate8 = {Iterate8};
const kv::IterateFloatSuite kIterateF = {IterateF};

}  // namespace

void InstallIterate(HostState& h) {
    h.suites.Register(kv::kIterate8Suite, kv::kSuiteVersion1, &kIterate8);
    h.suites.Register(kv::kIterateFloatSuite, kv::kSuiteVersion1, &kIterateF);
}

}  // namespace kvhost
