#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "classic_frame.h"
#include "png_export.h"

namespace {

std::uint16_t packed_sample(double v) {
    auto plane = std::make_unique<image_plane>();
    plane->fill(0.0);
    (*plane)[1] = v;
    static std::uint8_t out[FRAME_BYTES];
    pack_samples_be16(*plane, out);
    return static_cast<std::uint16_t>(out[2] << 8 | out[3]);
}

TEST(PackSamples, TruncatesTowardZeroAndClampsToSixteenBits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::uint16_t stored;
    };
    for (const Case c : {
             Case{0.0, 0},
             Case{25.9, 25},
             Case{std::nextafter(16.0, 0.0), 15},
             Case{16.0, 16},
             Case{65520.0, 0xFFF0},
             Case{65535.0, 65535},
             Case{65535.9, 65535},
             Case{65536.0 + 100, 65535},  // saturated stays white, never wraps dark
             Case{1e300, 65535},
             Case{inf, 65535},
             Case{-0.5, 0},
             Case{-1.5, 0},  // negative stays black, never wraps white
             Case{-inf, 0},
             Case{nan, 0},
         }) {
        EXPECT_EQ(packed_sample(c.value), c.stored) << c.value;
    }
}

TEST(PackSamples, WritesMostSignificantByteFirstInIndexOrder) {
    auto plane = std::make_unique<image_plane>();
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) (*plane)[k] = static_cast<double>(k % 65536);
    static std::uint8_t out[FRAME_BYTES];
    pack_samples_be16(*plane, out);
    EXPECT_EQ(out[2 * 0x1234], 0x12);
    EXPECT_EQ(out[2 * 0x1234 + 1], 0x34);
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        ASSERT_EQ(out[2 * k] << 8 | out[2 * k + 1], static_cast<int>(k % 65536)) << k;
    }
}

}  // namespace
