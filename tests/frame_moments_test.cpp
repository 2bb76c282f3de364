// The per-pixel moments against plain 64-bit sums of the same samples: every bit depth's way
// of summing (32-bit blocks taken in as they fill, or 64-bit totals), across block boundaries.
#include "frame_moments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

TEST(FrameMoments, SumsSigmasAndSaturationAreExactAtEveryDepthAcrossBlocks) {
    // Not a multiple of any vector width; and frames of several hundred pixels, where full
    // scale comes in a few pixels only, far apart.
    for (const std::size_t PIXELS : {std::size_t{37}, std::size_t{1031}})
        for (const int bits : {8, 12, 15, 16}) {
            const auto full = static_cast<std::uint16_t>((1u << bits) - 1);
            std::mt19937 rng(static_cast<unsigned>(bits));
            FrameMoments moments;
            moments.start(PIXELS, full);
            std::vector<std::uint64_t> sum(PIXELS), squares(PIXELS);
            std::vector<std::uint32_t> saturated(PIXELS);
            std::vector<std::uint8_t> frame(2 * PIXELS);
            const int frames = 600;  // more than two of the 12-bit blocks of 256 frames
            for (int f = 0; f < frames; ++f) {
                for (std::size_t k = 0; k < PIXELS; ++k) {
                    // Mostly full scale at pixel 0 (the largest squares) and, in the larger
                    // frames, now and then at a few pixels; anything elsewhere, below full scale.
                    const bool bright = k == 0 ? f % 7 != 0 : (k % 255 == 0 && f % 3 == 0);
                    const std::uint32_t y =
                        bright ? full : rng() % (PIXELS > 37 ? full : full + 1u);
                    frame[2 * k] = static_cast<std::uint8_t>(y >> 8);
                    frame[2 * k + 1] = static_cast<std::uint8_t>(y);
                    sum[k] += y;
                    squares[k] += std::uint64_t{y} * y;
                    saturated[k] += y == full;
                }
                moments.add(frame.data());
            }
            moments.complete();
            ASSERT_EQ(moments.frames(), static_cast<std::uint64_t>(frames));
            for (std::size_t k = 0; k < PIXELS; ++k) {
                ASSERT_EQ(moments.sum(k), sum[k]) << bits << " bits, pixel " << k;
                ASSERT_EQ(moments.saturated_frames(k), saturated[k])
                    << bits << " bits, pixel " << k;
                const long double mean = static_cast<long double>(sum[k]) / frames;
                const long double variance = (static_cast<long double>(squares[k]) -
                                              mean * static_cast<long double>(sum[k])) /
                                             (frames - 1);
                EXPECT_NEAR(moments.sigma(k), std::sqrt(static_cast<double>(variance)),
                            1e-9 * (1 + std::sqrt(static_cast<double>(variance))))
                    << bits << " bits, pixel " << k;
            }
        }
}

// A camera may send samples above the depth it reports (IIDC's MONO16 holds 12 bits left
// aligned on some cameras): the 32-bit blocks sized for that depth must not wrap.
TEST(FrameMoments, SamplesAboveTheFullScaleAreSummedExactly) {
    constexpr std::size_t PIXELS = 19;
    const std::uint16_t full = 4095;
    for (const int first_above : {0, 1, 100, 255}) {  // where in the block the first one comes
        FrameMoments moments;
        moments.start(PIXELS, full);
        std::mt19937 rng(static_cast<unsigned>(first_above));
        std::vector<std::uint64_t> sum(PIXELS), squares(PIXELS);
        std::vector<std::uint32_t> saturated(PIXELS);
        std::vector<std::uint8_t> frame(2 * PIXELS);
        const int frames = 700;
        for (int f = 0; f < frames; ++f) {
            for (std::size_t k = 0; k < PIXELS; ++k) {
                const std::uint32_t y = f < first_above ? rng() % (full + 1u) : 65535 - rng() % 16;
                frame[2 * k] = static_cast<std::uint8_t>(y >> 8);
                frame[2 * k + 1] = static_cast<std::uint8_t>(y);
                sum[k] += y;
                squares[k] += std::uint64_t{y} * y;
                saturated[k] += y >= full;
            }
            moments.add(frame.data());
        }
        moments.complete();
        for (std::size_t k = 0; k < PIXELS; ++k) {
            ASSERT_EQ(moments.sum(k), sum[k]) << "first above " << first_above << ", pixel " << k;
            ASSERT_EQ(moments.saturated_frames(k), saturated[k]);
            const long double mean = static_cast<long double>(sum[k]) / frames;
            const long double variance =
                (static_cast<long double>(squares[k]) - mean * static_cast<long double>(sum[k])) /
                (frames - 1);
            EXPECT_NEAR(moments.sigma(k), std::sqrt(static_cast<double>(variance)), 1e-6);
        }
    }
}

}  // namespace
