// The vectorised whole-plane loops against their plain, in-order forms, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "classic_frame.h"
#include "frame_accumulator.h"
#include "png_export.h"

namespace {

double reference_max(std::span<const double> image) {
    double current = -1e20;
    for (const double v : image) {
        if (v >= current) current = v;
    }
    return current;
}

std::uint16_t reference_pack(double v) {
    if (std::isnan(v) || v <= 0.0) return 0;
    if (v >= 65535.0) return 65535;
    return static_cast<std::uint16_t>(static_cast<std::int32_t>(v));
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Planes that stress ordering, signed zeros, NaN and values around the -1e20 start.
std::unique_ptr<image_plane> awkward_plane(std::mt19937& rng, int variant) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double specials[] = {0.0,
                               -0.0,
                               nan,
                               -1e20,
                               -2e20,
                               -1e300,
                               65535.0,
                               65535.5,
                               65536.0,
                               -0.5,
                               0.5,
                               1e300,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
    auto plane = std::make_unique<image_plane>();
    std::uniform_real_distribution<double> value(-70000.0, 140000.0);
    std::uniform_int_distribution<int> pick(0, std::size(specials) - 1);
    for (auto& v : *plane) {
        switch (variant) {
            case 0:
                v = value(rng);
                break;  // ordinary values
            case 1:
                v = rng() % 8 ? value(rng) : specials[pick(rng)];
                break;
            case 2:
                v = rng() % 2 ? 0.0 : -0.0;
                break;  // the sign of the last zero wins
            case 3:
                v = rng() % 3 ? nan : -3e20;
                break;  // below the start
            default:
                v = rng() % 4 ? -0.0 : specials[pick(rng)];
                break;
        }
    }
    return plane;
}

TEST(Kernels, MaximumMatchesTheInOrderLoopBitForBit) {
    std::mt19937 rng(11);
    for (int variant = 0; variant < 5; ++variant) {
        for (int trial = 0; trial < 4; ++trial) {
            const auto plane = awkward_plane(rng, variant);
            const double expected = reference_max(*plane);
            EXPECT_TRUE(same_bits(find_max_value(*plane), expected))
                << "variant " << variant << ": " << find_max_value(*plane) << " vs " << expected;
        }
    }
    // The very last zero decides the sign.
    auto plane = std::make_unique<image_plane>();
    plane->fill(-0.0);
    (*plane)[7] = 0.0;
    EXPECT_TRUE(same_bits(find_max_value(*plane), -0.0));
    (*plane)[IMAGE_PIXELS - 1] = 0.0;
    EXPECT_TRUE(same_bits(find_max_value(*plane), 0.0));
}

// Lengths that end inside a vector block: the tail follows the same rule.
TEST(Kernels, EveryLengthMatchesThePlainLoops) {
    std::mt19937 rng(14);
    const auto plane = awkward_plane(rng, 1);
    std::vector<std::uint8_t> out(2 * 64);
    for (std::size_t length = 1; length <= 64; ++length) {
        const std::span<const double> part(plane->data() + 1000, length);
        EXPECT_TRUE(same_bits(find_max_value(part), reference_max(part))) << length;
        pack_samples_be16(part, out.data());
        for (std::size_t k = 0; k < length; ++k) {
            ASSERT_EQ(out[2 * k] << 8 | out[2 * k + 1], reference_pack(part[k])) << length;
        }
    }
}

TEST(Kernels, PackMatchesThePlainClampBitForBit) {
    std::mt19937 rng(12);
    static std::uint8_t out[FRAME_BYTES];
    for (int variant : {0, 1, 4}) {
        const auto plane = awkward_plane(rng, variant);
        pack_samples_be16(*plane, out);
        for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
            ASSERT_EQ(out[2 * k] << 8 | out[2 * k + 1], reference_pack((*plane)[k]))
                << "variant " << variant << " at " << k << ": " << (*plane)[k];
        }
    }
}

TEST(Kernels, FusedAccumulateMatchesDecodingTheFrameFirst) {
    std::mt19937 rng(13);
    auto expected = std::make_unique<image_plane>();
    auto decoded = std::make_unique<std::array<std::int32_t, IMAGE_PIXELS>>();
    auto frame = std::make_unique<raw_frame>();
    auto sum = std::make_unique<ClassicSum>();
    image_plane* const frame_sum = &sum->plane;
    expected->fill(0.0);
    for (int f = 0; f < 3; ++f) {
        for (auto& b : *frame) b = static_cast<std::uint8_t>(rng());
        for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
            (*decoded)[k] = (*frame)[2 * k] * 256 + (*frame)[2 * k + 1];
        }
        for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) (*expected)[k] += (*decoded)[k];
        sum->add(frame->data());
    }
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) ASSERT_EQ((*frame_sum)[k], (*expected)[k]) << k;

    scale_image(*frame_sum, *frame_sum, 16.0, 3);
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        ASSERT_TRUE(same_bits((*frame_sum)[k], ((*expected)[k] * 16.0) / 3)) << k;
    }
}

}  // namespace
