// The ZIP chunk transform (cli/exr/core/deflate_chunks) against the format's own
// steps written out plainly here, one byte at a time as OpenEXR's library
// writes them, with zlib: chunks of every length around the vector widths,
// each way.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "cli/exr/core/deflate_chunks.h"

namespace {

using dcli::exr::DeflateChunks;
using dcli::exr::InflateResult;
using Bytes = std::vector<uint8_t>;

// The format's steps: the bytes split even-numbered first, then each but the
// first replaced by its difference from the one before plus 128.
Bytes Transformed(const Bytes& raw) {
    Bytes t(raw.size());
    size_t even = 0, odd = (raw.size() + 1) / 2;
    for (size_t i = 0; i < raw.size(); ++i) t[i % 2 == 0 ? even++ : odd++] = raw[i];
    for (size_t i = t.size(); i-- > 1;) t[i] = uint8_t(t[i] - t[i - 1] + 128);
    return t;
}
Bytes Untransformed(Bytes t) {
    for (size_t i = 1; i < t.size(); ++i) t[i] = uint8_t(t[i - 1] + t[i] - 128);
    Bytes raw(t.size());
    size_t even = 0, odd = (t.size() + 1) / 2;
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = t[i % 2 == 0 ? even++ : odd++];
    return raw;
}

// Pixels of some texture: runs, ramps and noise.
Bytes Pixels(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        b[i] = i % 7 < 3 ? uint8_t(i / 5) : uint8_t(seed >> 24);
    }
    return b;
}

std::vector<size_t> Lengths() {
    std::vector<size_t> n;
    for (size_t i = 1; i <= 100; ++i) n.push_back(i);
    for (size_t i : {127, 128, 129, 1000, 1001, 4096, 65535, 368640}) n.push_back(i);
    return n;
}

TEST(DeflateChunks, WhatItStoresZlibAndTheFormatsStepsTurnBackIntoThePixels) {
    DeflateChunks zip;
    for (const size_t n : Lengths()) {
        SCOPED_TRACE(n);
        const Bytes pixels = Pixels(n, uint32_t(n));
        Bytes stored(n);
        const size_t m = zip.Compress(pixels.data(), n, stored.data());
        ASSERT_LE(m, n);
        stored.resize(m);
        if (m == n) {  // would not get smaller: stored as it is
            EXPECT_EQ(stored, pixels);
            continue;
        }
        Bytes inflated(n);
        uLongf size = uLongf(n);
        ASSERT_EQ(uncompress(inflated.data(), &size, stored.data(), uLong(m)), Z_OK);
        ASSERT_EQ(size, n);
        EXPECT_EQ(Untransformed(inflated), pixels);
    }
}

TEST(DeflateChunks, WhatZlibAndTheFormatsStepsStoreItTurnsBackIntoThePixels) {
    DeflateChunks zip;
    for (const size_t n : Lengths()) {
        SCOPED_TRACE(n);
        const Bytes pixels = Pixels(n, uint32_t(n) * 7u);
        const Bytes t = Transformed(pixels);
        Bytes stored(compressBound(uLong(n)));
        uLongf m = uLongf(stored.size());
        ASSERT_EQ(compress2(stored.data(), &m, t.data(), uLong(n), 4), Z_OK);
        Bytes back(n, 0xee);
        ASSERT_EQ(zip.Decompress(stored.data(), m, back.data(), n), InflateResult::Ok);
        EXPECT_EQ(back, pixels);
        // Asked for one byte more or less than the stream holds.
        Bytes other(n + 1);
        EXPECT_EQ(zip.Decompress(stored.data(), m, other.data(), n + 1), InflateResult::WrongSize);
        EXPECT_EQ(zip.Decompress(stored.data(), m, other.data(), n - 1), InflateResult::WrongSize);
        EXPECT_EQ(zip.Decompress(pixels.data(), n, other.data(), n), InflateResult::BadData);
    }
}

TEST(DeflateChunks, TheSameBytesEveryTimeAtEachLevel) {
    const Bytes pixels = Pixels(368640, 11);
    for (const int level : {-1, 1, 4, 6, 9, 12}) {
        Bytes a(pixels.size()), b(pixels.size());
        DeflateChunks one(level), two(level);
        const size_t m = one.Compress(pixels.data(), pixels.size(), a.data());
        ASSERT_EQ(two.Compress(pixels.data(), pixels.size(), b.data()), m) << level;
        ASSERT_EQ(one.Compress(pixels.data(), pixels.size(), b.data()), m) << level;
        EXPECT_EQ(a, b) << level;
    }
}

}  // namespace
