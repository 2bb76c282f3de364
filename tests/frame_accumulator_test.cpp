#include "frame_accumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "classic_frame.h"

namespace {

std::unique_ptr<raw_frame> frame_of_pairs(std::uint8_t high, std::uint8_t low) {
    auto frame = std::make_unique<raw_frame>();
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        (*frame)[2 * k] = high;
        (*frame)[2 * k + 1] = low;
    }
    return frame;
}

class FrameAccumulator : public ::testing::Test {
  protected:
    void accumulate_frame(const std::uint8_t* raw) { sum->add(raw); }
    void reset() { sum->reset(); }

    std::unique_ptr<ClassicSum> sum = std::make_unique<ClassicSum>();
    image_plane& frame_sum = sum->plane;
};

TEST_F(FrameAccumulator, TwelveBitFullScaleScalesToTheSaturationThreshold) {
    accumulate_frame(frame_of_pairs(0x0F, 0xFF)->data());
    EXPECT_EQ(frame_sum[0], 4095.0);
    scale_image(frame_sum, frame_sum, 16.0, 1.0);
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) ASSERT_EQ(frame_sum[k], 65520.0) << k;
    EXPECT_EQ(find_max_value(frame_sum), 65520.0);
}

TEST_F(FrameAccumulator, DecodesUnsignedBigEndianPairsPerPixel) {
    struct Case {
        std::uint8_t high, low;
        double decoded;
    };
    for (const Case c : {Case{0xFF, 0xFF, 65535.0}, Case{0x01, 0x00, 256.0}, Case{0x00, 0x01, 1.0},
                         Case{0x80, 0x00, 32768.0}}) {
        reset();
        accumulate_frame(frame_of_pairs(c.high, c.low)->data());
        EXPECT_EQ(frame_sum[IMAGE_PIXELS - 1], c.decoded) << int(c.high) << " " << int(c.low);
    }

    // Every pixel reads its own pair, in row-major order.
    raw_frame ramp{};
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        ramp[2 * k] = static_cast<std::uint8_t>(k >> 8);
        ramp[2 * k + 1] = static_cast<std::uint8_t>(k);
    }
    reset();
    accumulate_frame(ramp.data());
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        ASSERT_EQ(frame_sum[k], static_cast<double>(k & 0xFFFF)) << k;
    }
}

TEST_F(FrameAccumulator, SumsAreNeverClamped) {
    const auto white = frame_of_pairs(0xFF, 0xFF);
    accumulate_frame(white->data());
    accumulate_frame(white->data());
    EXPECT_EQ(frame_sum[12345], 2 * 65535.0);
}

TEST_F(FrameAccumulator, WholeNumberAveragesAreExact) {
    // A factor 16 / 49 computed first gives 49 * (16 / 49), the double just below 16, which
    // would store 15; the same for a saturated pixel would store below 65520.
    struct Case {
        std::uint8_t high, low;
        double expected;
    };
    for (const Case c : {Case{0x00, 0x01, 16.0}, Case{0x0F, 0xFF, 65520.0}}) {
        reset();
        const auto frame = frame_of_pairs(c.high, c.low);
        for (int i = 0; i < 49; ++i) accumulate_frame(frame->data());
        scale_image(frame_sum, frame_sum, 16.0, 49);
        EXPECT_EQ(frame_sum[0], c.expected);
        EXPECT_EQ(find_max_value(frame_sum), c.expected);
    }
}

// Against exact rational arithmetic: for sums of N frames of 16-bit samples, the average
// times 16 truncates to floor(16 * sum / N), whole or not.
TEST_F(FrameAccumulator, AveragesTruncateToTheExactRationalValue) {
    std::mt19937_64 random(1288);
    auto plane = std::make_unique<image_plane>();
    auto sums = std::make_unique<std::array<unsigned long long, IMAGE_PIXELS>>();
    for (int round = 0; round < 64; ++round) {
        // Frame counts of every size, small ones often: that is where whole numbers are.
        const unsigned long long n =
            round < 32 ? 1 + random() % 2000 : 1 + random() % 2147483647ULL;
        for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
            // Whole multiples of N (whole-number averages) as often as any other sum.
            const unsigned long long mean = random() % 65536;
            (*sums)[k] = k % 2 == 0 ? mean * n : random() % (65535 * n + 1);
            (*plane)[k] = static_cast<double>((*sums)[k]);
        }
        scale_image(*plane, *plane, 16.0, static_cast<double>(n));
        for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
            // At most 65535 * 16 * (2^31 - 1) < 2^51: exact in 64 bits.
            const unsigned long long exact_times_16 = (*sums)[k] * 16;
            const unsigned long long floor = exact_times_16 / n;
            ASSERT_EQ(static_cast<unsigned long long>((*plane)[k]), floor)
                << "N = " << n << ", sum = " << (*sums)[k];
            if (exact_times_16 % n == 0) {
                ASSERT_EQ((*plane)[k], static_cast<double>(floor));
            }
        }
    }
}

TEST_F(FrameAccumulator, ScaleWritesTheDestinationOnly) {
    auto source = std::make_unique<image_plane>();
    auto destination = std::make_unique<image_plane>();
    source->fill(3.0);
    destination->fill(-1.0);
    scale_image(*source, *destination, 1.0, 2.0);
    EXPECT_EQ((*destination)[0], 1.5);
    EXPECT_EQ((*destination)[IMAGE_PIXELS - 1], 1.5);
    EXPECT_EQ((*source)[0], 3.0);
}

// Frames of any size: every sample is summed, the tail past the last vector block too.
TEST_F(FrameAccumulator, AnySizeIsSummedScaledAndSearchedToItsLastSample) {
    for (const std::size_t pixels :
         {std::size_t{1}, std::size_t{7}, std::size_t{17}, std::size_t{31}, std::size_t{1001}}) {
        std::vector<double> sum(pixels);
        std::vector<std::uint8_t> frame(2 * pixels, 0);
        frame[2 * pixels - 1] = 9;  // the last sample
        FrameSum frame_sum;
        frame_sum.start(sum, 2);
        const FrameView view{frame.data(), static_cast<int>(pixels), 1};
        frame_sum.add(view, nullptr);
        frame_sum.add(view, nullptr);
        frame_sum.complete();
        EXPECT_EQ(sum.back(), 18.0) << pixels;
        scale_image(sum, sum, 16.0, 2.0);
        EXPECT_EQ(sum.back(), 144.0) << pixels;
        EXPECT_EQ(find_max_value(sum), 144.0) << pixels;
        if (pixels > 1) {
            EXPECT_EQ(sum[pixels - 2], 0.0) << pixels;
        }
    }
}

TEST_F(FrameAccumulator, MaximumStartsBelowEverySampleAndSkipsNaN) {
    auto plane = std::make_unique<image_plane>();
    plane->fill(0.0);
    EXPECT_EQ(find_max_value(*plane), 0.0);

    plane->fill(-5.0);
    (*plane)[100] = -2.0;
    EXPECT_EQ(find_max_value(*plane), -2.0);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    plane->fill(7.0);
    (*plane)[0] = nan;
    (*plane)[500] = 9.0;
    (*plane)[501] = nan;
    (*plane)[IMAGE_PIXELS - 1] = nan;
    EXPECT_EQ(find_max_value(*plane), 9.0);

    plane->fill(nan);
    EXPECT_EQ(find_max_value(*plane), -1e20);
}

// The 32-bit sums never wrap: a run that fits them keeps them in the doubles' own storage and
// widens them there at the end; a longer one takes each block into the doubles as it fills.
TEST(FrameSum, FullScaleFramesSumExactlyInPlaceAndAcrossBlocks) {
    for (const std::uint64_t frames : {FrameSum::BLOCK_FRAMES, 2 * FrameSum::BLOCK_FRAMES + 3}) {
        std::vector<double> sum(3, -1.0);
        FrameSum frame_sum;
        frame_sum.start(sum, frames);
        const std::uint8_t white[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
        for (std::uint64_t f = 0; f < frames; ++f) frame_sum.add(FrameView{white, 3, 1}, nullptr);
        const std::span<double> made = frame_sum.complete();
        ASSERT_EQ(made.data(), sum.data());
        EXPECT_EQ(sum[0], 65535.0 * static_cast<double>(frames)) << frames << " frames";
        EXPECT_EQ(sum[1], 65535.0 * static_cast<double>(frames));
        EXPECT_EQ(sum[2], 65534.0 * static_cast<double>(frames));
    }
}

}  // namespace
