/*
 * Fills a layer with repeatable pseudo-random channel values, the same for a given size, depth and
 * seed.
 */
#include "tests/support/fixture.h"

namespace testing_kv {

std::shared_ptr<kvhost::Image> PatternImage(int w, int h, int bits, uint32_t seed) {
    auto img = std::make_shared<kvhost::Image>(w, h, bits);
    uint32_t s = seed * 2654435761u + 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) {
                // Steps for channel 0 too, though that draw is discarded, so all depths see the
                // same sequence of v.
                s = s * 1664525u + 1013904223u;
                const uint32_t v = s >> 24;
                // At 16 bits v = 255 gives 32640, just short of channel 0's 32768.
                if (bits == 8) img->row(y)[x * 4 + c] = uint8_t(c == 0 ? 255 : v);
                else if (bits == 16)
                    reinterpret_cast<uint16_t*>(img->row(y))[x * 4 + c] =
                        uint16_t(c == 0 ? 32768 : v * 128);
                else
                    reinterpret_cast<float*>(img->row(y))[x * 4 + c] =
                        c == 0 ? 1.0f : float(v) / 255.0f;
            }
    return img;
}

}  // namespace testing_kv
