// The iterate suites: every pixel of the clipped area once on all cores, the
// first error, checked worlds; a fill a row asks for runs on that row's thread.
#include <gtest/gtest.h>

#include "tests/kvhost/services.h"

using namespace services;

namespace {

// ---------------------------------------------------------------- iteration

struct Visits {
    // The image each input pixel is compared with; it may be smaller than the destination.
    const Image* src;
    int dst_width;
    // One counter for each destination pixel, row after row. They are atomic because rows may run
    // on several threads, and atomics cannot be copied or moved, so the vector is built at its
    // full size.
    std::vector<std::atomic<int>> count;
    std::atomic<int> wrong_input{0};
};

int32_t Visit8(void* refcon, int32_t x, int32_t y, kv::Pixel8* in, kv::Pixel8* out) {
    auto* v = static_cast<Visits*>(refcon);
    v->count[size_t(y) * size_t(v->dst_width) + size_t(x)]++;
    kv::Pixel8 want{};
    // Outside the source, want stays all zero, which is what the suite must hand in there.
    if (x < v->src->width() && y < v->src->height()) want = *v->src->pixel<kv::Pixel8>(x, y);
    if (std::memcmp(in, &want, sizeof want) != 0) v->wrong_input++;
    *out = {9, uint8_t(x), uint8_t(y), 9};
    // Mismatches are counted, not returned, since an error would stop the iteration and hide the
    // remaining pixels.
    return 0;
}

TEST_F(Services, IterateVisitsEveryPixelOfTheClippedAreaOnceOnAllCores) {
    const int W = 37, H = 61;
    auto src = PatternImage(30, 50, 8);  // smaller: beyond it the input is a zero pixel
    Image dst(W, H, 8);
    kv::EffectWorld sw, dw;
    src->Bind(&sw);
    dst.Bind(&dw);
    host->SetThreads(0);
    Suite<kv::Iterate8Suite> s(*host, kv::kIterate8Suite);
    // The whole world; one clipped to columns 0..19 and rows 0..60; a single column, x = 3; and
    // one with left equal to right, which must visit nothing.
    const kv::Rect areas[] = {{0, 0, W, H}, {-5, -3, 20, 99}, {3, 7, 4, 61}, {10, 10, 10, 20}};
    for (const kv::Rect& a : areas) {
        SCOPED_TRACE(testing::Message() << a.left << "," << a.top << "," << a.right << ","
                                        << a.bottom);
        // Fresh counters for each area, so earlier visits do not add up.
        Visits v{src.get(), W, std::vector<std::atomic<int>>(size_t(W) * H), {}};
        ASSERT_EQ(s->iterate_area(&host->in(), 0, 0, &sw, &a, &v, Visit8, &dw), 0);
        int wrong = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool inside = x >= a.left && x < a.right && y >= a.top && y < a.bottom;
                // A pixel skipped, visited twice or visited outside the area each counts as wrong.
                wrong += v.count[size_t(y) * W + size_t(x)] != (inside ? 1 : 0);
                // Read only inside the area, because dst keeps what earlier areas wrote.
                if (inside) wrong += dst.pixel<kv::Pixel8>(x, y)->red != x;
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(v.wrong_input, 0);
    }
}

struct FailAt {
    // A list of these ends at code 0, so 0 cannot be used as a failure.
    int32_t row, code;
};
int32_t FailRowsF(void* refcon, int32_t x, int32_t y, kv::PixelF*, kv::PixelF* out) {
    // A listed row fails at x == 2, before that pixel is written; columns 0 and 1 have been
    // written by then.
    for (const FailAt* f = static_cast<const FailAt*>(refcon); f->code; ++f)
        if (f->row == y && x == 2) return f->code;
    out->red = 1.0f;
    return 0;
}

TEST_F(Services, IterateReturnsTheFirstErrorAndStopsThatRow) {
    Image dst(5, 40, 32);
    kv::EffectWorld dw;
    dst.Bind(&dw);
    const FailAt fails[] = {{7, 31}, {30, 32}, {0, 0}};
    Suite<kv::IterateFloatSuite> s(*host, kv::kIterateFloatSuite);
    // On one thread the rows run in order, so row 7 fails before row 30 is reached and the result
    // must be 31.
    host->SetThreads(1);
    // A null area means the whole destination, and a null source is allowed.
    EXPECT_EQ(s->iterate_area(&host->in(), 0, 0, nullptr, nullptr, const_cast<FailAt*>(fails), FailRowsF, &dw), 31);
    EXPECT_EQ(dst.pixel<kv::PixelF>(1, 7)->red, 1.0f);
    EXPECT_EQ(dst.pixel<kv::PixelF>(3, 7)->red, 0.0f);   // after the failing pixel
    EXPECT_EQ(dst.pixel<kv::PixelF>(0, 8)->red, 0.0f);   // rows after it never ran
    host->SetThreads(0);
    const int32_t code =
        s->iterate_area(&host->in(), 0, 0, nullptr, nullptr, const_cast<FailAt*>(fails), FailRowsF, &dw);
    // With several threads either failing row may come first, so both codes are right.
    EXPECT_TRUE(code == 31 || code == 32) << code;
}

TEST_F(Services, IterateChecksItsWorldsAndHonoursItsFault) {
    Image d8(4, 4, 8), dF(4, 4, 32);
    kv::EffectWorld w8, wF;
    d8.Bind(&w8);
    dF.Bind(&wF);
    Suite<kv::Iterate8Suite> s(*host, kv::kIterate8Suite);
    Visits v{&d8, 4, std::vector<std::atomic<int>>(16), {}};
    // The 8-bit suite refuses a float world, first as the destination and then as the source.
    EXPECT_EQ(s->iterate_area(&host->in(), 0, 0, nullptr, nullptr, &v, Visit8, &wF), kErrHost);
    EXPECT_EQ(s->iterate_area(&host->in(), 0, 0, &wF, nullptr, &v, Visit8, &w8), kErrHost);
    host->faults().Reset();
    host->faults().FailNth("Iterate8Suite.IterateArea", 1, 45);
    EXPECT_EQ(s->iterate_area(&host->in(), 0, 0, nullptr, nullptr, &v, Visit8, &w8), 45);
    // The injected error comes back before the first pixel is visited; the two refused calls did
    // not reach it either.
    EXPECT_EQ(v.count[0], 0);
}

// ---------------------------------------------------------------- the pool

// Rows that each ask the host for a fill large enough to go to the pool:
// the fills called from pool threads run there instead of deadlocking.
struct FillPerRow {
    kv::InRecord* in;
    // One world for each row, indexed by y, so no two rows fill the same memory.
    std::vector<kv::EffectWorld> worlds;
    std::atomic<int> filled{0};
};
int32_t FillFromARow(void* refcon, int32_t, int32_t y, kv::Pixel8*, kv::Pixel8*) {
    auto* f = static_cast<FillPerRow*>(refcon);
    // No colour and no rectangle: the whole world is filled with zeros.
    const int32_t err =
        f->in->utils->fill(f->in->effect_ref, nullptr, nullptr, &f->worlds[size_t(y)]);
    // Rows finish on different threads, hence the atomic count.
    if (!err) ++f->filled;
    return err;
}

TEST_F(Services, AFillAskedForByARowRunsOnThatRowsThread) {
    constexpr int kRows = 32;
    std::vector<std::unique_ptr<Image>> images;
    FillPerRow f{in(), std::vector<kv::EffectWorld>(kRows), {}};
    for (int y = 0; y < kRows; ++y) {
        // The pixels start at 0x5A, so a zero found later proves the fill ran. Holding each image
        // by pointer keeps it in place while the vector grows.
        images.push_back(std::make_unique<Image>(640, 480, 8, 16, uint8_t(0x5A)));  // 1.2 MB each
        images.back()->Bind(&f.worlds[size_t(y)]);
    }
    // One pixel wide, so the function runs once for each row: 32 fills in all.
    Image rows(1, kRows, 8);
    kv::EffectWorld rw;
    rows.Bind(&rw);
    Suite<kv::Iterate8Suite> s(*host, kv::kIterate8Suite);
    host->SetThreads(0);
    // Returning at all is part of the test, as a fill that waited for busy pool threads would hang
    // here.
    ASSERT_EQ(s->iterate_area(in(), 0, 0, nullptr, nullptr, &f, FillFromARow, &rw), 0);
    EXPECT_EQ(f.filled.load(), kRows);
    // Samples the last byte of rows 0, 97, 194, 291 and 388, so a fill that stopped short of the
    // right edge is caught.
    for (const auto& img : images)
        for (int y = 0; y < img->height(); y += 97)
            ASSERT_EQ(img->row(y)[img->width() * 4 - 1], 0) << y;
}

}  // namespace
