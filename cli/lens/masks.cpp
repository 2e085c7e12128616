#include "cli/lens/masks.h"

#include <algorithm>

#include "threads/pool.h"

namespace dcli::lens {

void Dilate(const Buffer<uint8_t>& mark, Buffer<uint8_t>& across, Buffer<uint8_t>& out, int w, int h, int d,
            int threads) {
    across.Fit(mark.size());
    out.Fit(mark.size());
    threads::ParallelFor(
        h,
        [&](int64_t y) {
            const uint8_t* m = mark.data() + size_t(y) * size_t(w);
            uint8_t* a = across.data() + size_t(y) * size_t(w);
            int last = -(1 << 30);  // the last marked column at or left of x
            for (int x = 0; x < w; ++x) {
                if (m[x]) last = x;
                a[x] = x - last <= d;
            }
            last = 1 << 30;
            for (int x = w - 1; x >= 0; --x) {
                if (m[x]) last = x;
                a[x] = a[x] || last - x <= d;
            }
        },
        threads::ForPixels(threads, int64_t(w) * h));
    // Down the columns, a block of them at a time along the rows: how many
    // of the rows within d are marked, a count a column.
    constexpr int kColumns = 64;  // a cache line of each row
    const uint8_t* a = across.data();
    threads::ParallelFor(
        (w + kColumns - 1) / kColumns,
        [&](int64_t c) {
            const int x0 = int(c) * kColumns, n = std::min(w, x0 + kColumns) - x0;
            int count[kColumns] = {};
            for (int y = 0; y < std::min(d, h); ++y)
                for (int i = 0; i < n; ++i) count[i] += a[size_t(y) * size_t(w) + size_t(x0 + i)];
            for (int y = 0; y < h; ++y) {
                if (y + d < h)
                    for (int i = 0; i < n; ++i) count[i] += a[size_t(y + d) * size_t(w) + size_t(x0 + i)];
                if (y - d - 1 >= 0)
                    for (int i = 0; i < n; ++i) count[i] -= a[size_t(y - d - 1) * size_t(w) + size_t(x0 + i)];
                uint8_t* o = out.data() + size_t(y) * size_t(w) + size_t(x0);
                for (int i = 0; i < n; ++i) o[i] = count[i] > 0;
            }
        },
        threads::ForPixels(threads, int64_t(w) * h));
}

}  // namespace dcli::lens
