#include "frame_accumulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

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
    void SetUp() override { frame_sum.fill(0.0); }
};

TEST_F(FrameAccumulator, TwelveBitFullScaleScalesToTheSaturationThreshold) {
    accumulate_frame(frame_of_pairs(0x0F, 0xFF)->data());
    EXPECT_EQ(frame_sum[0], 4095.0);
    scale_image(frame_sum, frame_sum, 16.0);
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
        frame_sum.fill(0.0);
        accumulate_frame(frame_of_pairs(c.high, c.low)->data());
        EXPECT_EQ(frame_sum[IMAGE_PIXELS - 1], c.decoded) << int(c.high) << " " << int(c.low);
    }

    // Every pixel reads its own pair, in row-major order.
    raw_frame ramp{};
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        ramp[2 * k] = static_cast<std::uint8_t>(k >> 8);
        ramp[2 * k + 1] = static_cast<std::uint8_t>(k);
    }
    frame_sum.fill(0.0);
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

TEST_F(FrameAccumulator, OneMultiplicationByTheCallersFactor) {
    // 49 frames of 1 sum to 49; 49 * (16 / 49) is the double just below 16, which the
    // two-step form 49 * 16 / 49 would round to 16.
    const auto one = frame_of_pairs(0x00, 0x01);
    for (int i = 0; i < 49; ++i) accumulate_frame(one->data());
    EXPECT_EQ(frame_sum[0], 49.0);
    scale_image(frame_sum, frame_sum, 16.0 / 49);
    EXPECT_EQ(frame_sum[0], std::nextafter(16.0, 0.0));
}

TEST_F(FrameAccumulator, ScaleWritesTheDestinationOnly) {
    auto source = std::make_unique<image_plane>();
    auto destination = std::make_unique<image_plane>();
    source->fill(3.0);
    destination->fill(-1.0);
    scale_image(*source, *destination, 0.5);
    EXPECT_EQ((*destination)[0], 1.5);
    EXPECT_EQ((*destination)[IMAGE_PIXELS - 1], 1.5);
    EXPECT_EQ((*source)[0], 3.0);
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

}  // namespace
