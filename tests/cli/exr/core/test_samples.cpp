// The one set of sample conversions both of OpenEXR's paths use
// (cli/exr/core/samples.h).
#include <gtest/gtest.h>

#include "tests/cli/exr/core/core_files.h"

// Floats to half as Imath rounds them, to the bit, whichever conversion the
// processor offers: a sweep of the float bit patterns, the rounding edges
// of half, and NaNs of every kind (a signalling NaN passed through keeps
// its bits), read `stride` apart.
TEST(ExrHalves, FloatsBecomeHalvesAsImathRoundsThem) {
    std::vector<uint32_t> bits = {0x7f800001u, 0xff800001u, 0x7f802000u, 0x7fc00000u, 0xffffffffu, 0x7f800000u,
                                  0x477fefffu, 0x477ff000u, 0x33000000u, 0x33000001u, 0x38800000u, 0x387fffffu};
    for (uint64_t b = 0; b <= 0xffffffffull; b += 251) bits.push_back(uint32_t(b));
    for (const size_t stride : {size_t(1), size_t(3)}) {
        std::vector<float> floats(bits.size() * stride, 0.f);
        for (size_t i = 0; i < bits.size(); ++i) floats[i * stride] = std::bit_cast<float>(bits[i]);
        std::vector<uint8_t> out(bits.size() * 2);
        dcli::exr::FloatsToHalves(floats.data(), stride, bits.size(), out.data());
        for (size_t i = 0; i < bits.size(); ++i) {
            const uint16_t ours = uint16_t(out[2 * i] | out[2 * i + 1] << 8);
            ASSERT_EQ(ours, Imath::half(floats[i * stride]).bits()) << std::hex << bits[i];
        }
    }
}
