// The monochrome layouts of the GenICam Pixel Format Naming Convention, each checked with
// samples whose bits differ everywhere, packed by hand as the convention's layout tables
// place them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pixel_format.h"

namespace {

const PixelFormat& format(const char* name) {
    for (const PixelFormat& f : MONO_FORMATS) {
        if (std::string(f.name) == name) return f;
    }
    throw std::runtime_error(name);
}

std::vector<unsigned> unpack(const PixelFormat& f, const std::vector<std::uint8_t>& packed,
                             std::size_t pixels) {
    std::vector<std::uint8_t> be16(2 * pixels);
    unpack_to_be16(f, packed.data(), pixels, be16.data());
    std::vector<unsigned> samples;
    for (std::size_t k = 0; k < pixels; ++k) samples.push_back(be16[2 * k] << 8 | be16[2 * k + 1]);
    return samples;
}

TEST(PixelFormat, EveryLayoutUnpacksAsTheNamingConventionPlacesItsBits) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> packed;
        std::vector<unsigned> samples;
    };
    for (const Case& c : {
             Case{"Mono8", {0xFE, 0x01}, {0x0FE, 0x001}},
             // Little-endian words, the value in the low bits.
             Case{"Mono10", {0xA5, 0x02, 0x5A, 0x01}, {0x2A5, 0x15A}},
             Case{"Mono12", {0xBC, 0x0A, 0x23, 0x01}, {0xABC, 0x123}},
             Case{"Mono14", {0xFF, 0x3F, 0x01, 0x20}, {0x3FFF, 0x2001}},
             Case{"Mono16", {0x34, 0x12, 0xFF, 0xFF}, {0x1234, 0xFFFF}},
             // Padding bits above the sample, set, are no part of it.
             Case{"Mono12", {0xBC, 0xFA, 0x23, 0x11}, {0xABC, 0x123}},
             Case{"Mono10", {0xFF, 0xFF, 0x5A, 0x05}, {0x3FF, 0x15A}},
             // Mono10p: four samples in five bytes, least significant bit first:
             // A5 = p0[7:0]; 6A = p1[5:0] p0[9:8]; 05 = p2[3:0] p1[9:6];
             // CF = p3[1:0] p2[9:4]; C3 = p3[9:2].
             Case{"Mono10p", {0xA5, 0x6A, 0x05, 0xCF, 0xC3}, {0x2A5, 0x15A, 0x0F0, 0x30F}},
             // Mono12p: BC = p0[7:0]; 3A = p1[3:0] p0[11:8]; 12 = p1[11:4].
             Case{"Mono12p", {0xBC, 0x3A, 0x12}, {0xABC, 0x123}},
             // Mono12Packed: AB = p0[11:4]; 3C = p1[3:0] p0[3:0]; 12 = p1[11:4].
             Case{"Mono12Packed", {0xAB, 0x3C, 0x12}, {0xABC, 0x123}},
             // Mono10Packed: A9 = p0[9:2]; 21 = p1[1:0] at bits 5..4, p0[1:0] at 1..0;
             // 56 = p1[9:2].
             Case{"Mono10Packed", {0xA9, 0x21, 0x56}, {0x2A5, 0x15A}},
         }) {
        const PixelFormat& f = format(c.name);
        EXPECT_EQ(packed_bytes(f, c.samples.size()), c.packed.size()) << c.name;
        EXPECT_EQ(unpack(f, c.packed, c.samples.size()), c.samples) << c.name;
    }
}

// A sample that ends a group part-way: the partial byte is counted, and nothing past the
// samples' own bytes is read (the buffer below is exactly that long).
TEST(PixelFormat, OddSampleCountsNeedOnlyTheirOwnBytes) {
    EXPECT_EQ(packed_bytes(format("Mono12Packed"), 3), 5u);
    EXPECT_EQ(packed_bytes(format("Mono10p"), 3), 4u);
    EXPECT_EQ(packed_bytes(format("Mono12p"), 640 * 480), 460800u);
    EXPECT_EQ(unpack(format("Mono12p"), {0xBC, 0x3A, 0x12, 0xFF, 0x0F}, 3),
              (std::vector<unsigned>{0xABC, 0x123, 0xFFF}));
    EXPECT_EQ(unpack(format("Mono12Packed"), {0xAB, 0x3C, 0x12, 0xFF, 0x0F}, 3),
              (std::vector<unsigned>{0xABC, 0x123, 0xFFF}));
    EXPECT_EQ(unpack(format("Mono10p"), {0xA5, 0x6A, 0x05, 0x0F}, 3),
              (std::vector<unsigned>{0x2A5, 0x15A, 0x0F0}));
}

TEST(PixelFormat, FormatsAreChosenDeepestFirstAndFoundByTheirCode) {
    int previous = 17;
    for (const PixelFormat& f : MONO_FORMATS) {
        EXPECT_LE(f.bits, previous) << f.name;
        previous = f.bits;
        EXPECT_EQ(find_mono_format(f.code), &f);
        // The code's size field is the bits a sample occupies in the layout.
        const unsigned occupied = f.packing == Packing::word          ? 16
                                  : f.packing == Packing::byte        ? 8
                                  : f.packing == Packing::gige_packed ? 12
                                                                      : f.bits;
        EXPECT_EQ((f.code >> 16) & 0xFF, occupied) << f.name;
    }
    EXPECT_EQ(find_mono_format(0x02180014u), nullptr);  // RGB8
}

TEST(PixelFormat, BitsForAMaximumValue) {
    for (const auto& [max, bits] : std::vector<std::pair<std::uint64_t, int>>{{0, 1},
                                                                              {1, 1},
                                                                              {255, 8},
                                                                              {256, 9},
                                                                              {1023, 10},
                                                                              {4095, 12},
                                                                              {16383, 14},
                                                                              {65535, 16}}) {
        EXPECT_EQ(bits_for(max), bits) << max;
    }
}

}  // namespace
