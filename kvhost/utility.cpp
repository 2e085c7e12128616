// The utility table: copies, fills, handles, formatting, callbacks.
#include <cmath>
#include <functional>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kvhost/utility.h"

#include "kvhost/host_state.h"
#include "kvhost/resample.h"
#include "threads/pool.h"

namespace kvhost {
namespace {

kv::Rect Intersect(kv::Rect r, int w, int h) {
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, w);
    r.bottom = std::min(r.bottom, h);
    return r;
}

// Rows of a large fill or copy go to the pool, as a host's own blits do.
void ForRows(int64_t rows, size_t row_bytes, bool parallel, const std::function<void(int64_t)>& fn) {
    constexpr size_t kSerialBytes = size_t(1) << 20;
    if (!parallel || rows <= 1 || size_t(rows) * row_bytes <= kSerialBytes) {
        for (int64_t j = 0; j < rows; ++j) fn(j);
        return;
    }
    threads::ParallelFor(rows, [&](int64_t j) {
        fn(j);
        return int32_t(0);
    });
}

// The fill and copy behind the utility table: rectangles are clipped to the
// worlds, and a copy's bit depths must match.
int32_t FillRect(const WorldView& d, kv::Rect r) {
    const int bits = BitsForFormat(d.format);
    if (!bits) return kv::ErrHostService;
    r = Intersect(r, d.width, d.height);
    if (r.right <= r.left || r.bottom <= r.top) return 0;
    const size_t px = PixelBytes(bits), n = size_t(r.right - r.left) * px;
    ForRows(r.bottom - r.top, n, true, [&](int64_t j) {
        std::memset(d.data + size_t(r.top + j) * d.row_bytes + size_t(r.left) * px, 0, n);
    });
    return 0;
}

int32_t CopyRect(const WorldView& s, const WorldView& d, kv::Rect sr, kv::Rect dr) {
    const int bits = BitsForFormat(s.format);
    if (!bits || bits != BitsForFormat(d.format)) return kv::ErrHostService;
    const size_t px = PixelBytes(bits);
    // Walk the source rectangle; each pixel lands at the same offset in the
    // destination rectangle, and is skipped where either world ends.
    const int64_t w = std::min<int64_t>(int64_t(sr.right) - sr.left, int64_t(dr.right) - dr.left);
    const int64_t hgt =
        std::min<int64_t>(int64_t(sr.bottom) - sr.top, int64_t(dr.bottom) - dr.top);
    const int64_t i0 = std::max<int64_t>({0, -int64_t(sr.left), -int64_t(dr.left)});
    const int64_t i1 =
        std::min<int64_t>({w, int64_t(s.width) - sr.left, int64_t(d.width) - dr.left});
    if (i1 <= i0 || hgt <= 0) return 0;
    // Within one world the rows must go in order (they may overlap).
    ForRows(hgt, size_t(i1 - i0) * px, s.data != d.data, [&](int64_t j) {
        const int64_t sy = sr.top + j, dy = dr.top + j;
        if (sy < 0 || sy >= s.height || dy < 0 || dy >= d.height) return;
        std::memmove(d.data + size_t(dy) * d.row_bytes + size_t(dr.left + i0) * px,
                     s.data + size_t(sy) * s.row_bytes + size_t(sr.left + i0) * px,
                     size_t(i1 - i0) * px);
    });
    return 0;
}

int32_t Copy(void* ref, kv::EffectWorld* src, kv::EffectWorld* dst, const kv::Rect* sr,
             const kv::Rect* dr) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("HostCopy")) return err;
    WorldView s = ViewOf(src), d = ViewOf(dst);
    if (!s.valid || !d.valid) return kv::ErrHostService;
    h.deferred.Settle(h.rows.Now());
    kv::Rect a = sr ? *sr : kv::Rect{0, 0, s.width, s.height};
    kv::Rect b = dr ? *dr : kv::Rect{0, 0, d.width, d.height};
    return CopyRect(s, d, a, b);
}

int32_t Fill(void* ref, const kv::Pixel8* color, const kv::Rect* rect, kv::EffectWorld* world) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("HostFill")) return err;
    WorldView d = ViewOf(world);
    if (!d.valid) return kv::ErrHostService;
    if (color) return kv::ErrHostService;  // we only clear, which is all the effect asks
    h.deferred.Settle(h.rows.Now());
    return FillRect(d, rect ? *rect : kv::Rect{0, 0, d.width, d.height});
}

kv::Handle NewHandle(uint64_t size) {
    HostState* h = HostState::Current();
    if (!h || h->Enter("HostNewHandle")) return nullptr;
    if (size > (uint64_t(1) << 30)) return nullptr;  // 1 GiB: a handle is for small data
    void* block = std::calloc(1, size ? size_t(size) : 1);
    if (!block) return nullptr;
    auto** handle = new void*(block);
    h->utility.handles.push_back(handle);
    h->ledger.Open("handle");
    return handle;
}

void DisposeHandle(kv::Handle handle) {
    HostState* h = HostState::Current();
    if (!h) return;
    h->Enter("HostDisposeHandle");
    auto& list = h->utility.handles;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == handle) {
            std::free(*handle);
            delete handle;
            list.erase(list.begin() + long(i));
            h->ledger.Close("handle");
            return;
        }
    ++h->worlds.unknown_disposals;
}

// The output record's message is the one buffer we know the size of: writes
// into it are cut at its capacity, and the host remembers that one was cut.
void WriteText(HostState* h, char* dst, const char* text) {
    const size_t n = std::strlen(text);
    if (h && dst == h->out.message) {
        const size_t cap = sizeof h->out.message;
        if (n >= cap) h->utility.message_overrun = true;
        const size_t k = n < cap ? n : cap - 1;
        std::memcpy(dst, text, k);
        dst[k] = '\0';
        return;
    }
    std::memcpy(dst, text, n + 1);
}

int32_t Sprintf(char* dst, const char* format, ...) {
    char buf[4096];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) return n;
    HostState* h = HostState::Current();
    if (h && size_t(n) >= sizeof buf && dst == h->out.message)
        h->utility.message_overrun = true;
    WriteText(h, dst, buf);
    return n;
}

char* Strcpy(char* dst, const char* src) {
    WriteText(HostState::Current(), dst, src);
    return dst;
}

double Log(double x) { return std::log(x); }

int32_t GetCallback(void* ref, int32_t a, int32_t b, int32_t id, void** fn) {
    HostState& h = HostState::Of(ref);
    if (int32_t err = h.Enter("HostGetCallback")) return err;
    if (!fn || a != 1 || b != 1) return kv::ErrHostService;
    *fn = nullptr;
    if (id == kv::kCallbackScaledCopy) *fn = reinterpret_cast<void*>(&ScaledCopy);
    if (id == kv::kCallbackLevelPass) *fn = reinterpret_cast<void*>(&LevelPass);
    return *fn ? 0 : kv::ErrHostService;
}

template <typename T>
void FillRow(uint8_t* row, int from, int to) {
    std::memset(row + size_t(from) * 4 * sizeof(T), 0, size_t(to - from) * 4 * sizeof(T));
}

}  // namespace

UtilityState::~UtilityState() {
    for (void** handle : handles) {
        std::free(*handle);
        delete handle;
    }
}

void InstallUtility(HostState& h) {
    kv::UtilityTable& u = h.utils;
    u.copy = Copy;
    u.fill = Fill;
    u.new_handle = NewHandle;
    u.dispose_handle = DisposeHandle;
    u.get_callback = GetCallback;
    u.log = Log;
    u.sprintf = Sprintf;
    u.strcpy = Strcpy;
}

}  // namespace kvhost
