// The layouts of the GenICam Pixel Format Naming Convention, each checked with
// samples whose bits differ everywhere, packed by hand as the convention's layout tables
// place them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pixel_format.h"

#ifdef CAMAVG_HAVE_GENICAM
#include <arv.h>
#endif

namespace {

const PixelFormat& format(const char* name) {
    const PixelFormat* f = find_pixel_format(name);
    if (f == nullptr) throw std::runtime_error(name);
    return *f;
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

TEST(PixelFormat, FormatsAreChosenMonochromeFirstDeepestFirstAndFoundByTheirCode) {
    int previous = 17;
    bool bayer = false;
    for (const PixelFormat& f : pixel_formats()) {
        if (!bayer && f.cfa != Cfa::none) {
            bayer = true;
            previous = 17;
        }
        EXPECT_EQ(f.cfa != Cfa::none, bayer) << f.name << ": monochrome formats come first";
        EXPECT_LE(f.bits, previous) << f.name;
        previous = f.bits;
        EXPECT_EQ(find_pixel_format(f.code), &f);
        EXPECT_EQ(find_pixel_format(f.name), &f);
        if (f.cfa != Cfa::none) {
            EXPECT_NE(std::string(f.name).find(cfa_name(f.cfa)[0] == 'R'   ? "RG"
                                               : cfa_name(f.cfa)[0] == 'B' ? "BG"
                                               : cfa_name(f.cfa)[1] == 'B' ? "GB"
                                                                           : "GR"),
                      std::string::npos)
                << f.name;
        }
        // The code's size field is the bits a sample occupies in the layout.
        const unsigned occupied = f.packing == Packing::word          ? 16
                                  : f.packing == Packing::byte        ? 8
                                  : f.packing == Packing::gige_packed ? 12
                                                                      : f.bits;
        EXPECT_EQ((f.code >> 16) & 0xFF, occupied) << f.name;
    }
    EXPECT_EQ(find_pixel_format(0x02180014u), nullptr);  // RGB8
    EXPECT_EQ(mono_formats().back().cfa, Cfa::none);
    EXPECT_EQ(pixel_formats()[mono_formats().size()].cfa, Cfa::rggb);
}

#ifdef CAMAVG_HAVE_GENICAM
// Every code against Aravis's own table of the naming convention's values.
TEST(PixelFormat, CodesAreAravissOwn) {
    const std::pair<const char*, std::uint32_t> aravis[] = {
        {"Mono16", ARV_PIXEL_FORMAT_MONO_16},
        {"Mono12Packed", ARV_PIXEL_FORMAT_MONO_12_PACKED},
        {"BayerRG8", ARV_PIXEL_FORMAT_BAYER_RG_8},
        {"BayerGB8", ARV_PIXEL_FORMAT_BAYER_GB_8},
        {"BayerGR8", ARV_PIXEL_FORMAT_BAYER_GR_8},
        {"BayerBG8", ARV_PIXEL_FORMAT_BAYER_BG_8},
        {"BayerRG10", ARV_PIXEL_FORMAT_BAYER_RG_10},
        {"BayerGB10", ARV_PIXEL_FORMAT_BAYER_GB_10},
        {"BayerGR10", ARV_PIXEL_FORMAT_BAYER_GR_10},
        {"BayerBG10", ARV_PIXEL_FORMAT_BAYER_BG_10},
        {"BayerRG10p", ARV_PIXEL_FORMAT_BAYER_RG_10P},
        {"BayerGB10p", ARV_PIXEL_FORMAT_BAYER_GB_10P},
        {"BayerGR10p", ARV_PIXEL_FORMAT_BAYER_GR_10P},
        {"BayerBG10p", ARV_PIXEL_FORMAT_BAYER_BG_10P},
        {"BayerRG10Packed", ARV_PIXEL_FORMAT_BAYER_RG_10_PACKED},
        {"BayerGB10Packed", ARV_PIXEL_FORMAT_BAYER_GB_10_PACKED},
        {"BayerGR10Packed", ARV_PIXEL_FORMAT_BAYER_GR_10_PACKED},
        {"BayerBG10Packed", ARV_PIXEL_FORMAT_BAYER_BG_10_PACKED},
        {"BayerRG12", ARV_PIXEL_FORMAT_BAYER_RG_12},
        {"BayerGB12", ARV_PIXEL_FORMAT_BAYER_GB_12},
        {"BayerGR12", ARV_PIXEL_FORMAT_BAYER_GR_12},
        {"BayerBG12", ARV_PIXEL_FORMAT_BAYER_BG_12},
        {"BayerRG12p", ARV_PIXEL_FORMAT_BAYER_RG_12P},
        {"BayerGB12p", ARV_PIXEL_FORMAT_BAYER_GB_12P},
        {"BayerGR12p", ARV_PIXEL_FORMAT_BAYER_GR_12P},
        {"BayerBG12p", ARV_PIXEL_FORMAT_BAYER_BG_12P},
        {"BayerRG12Packed", ARV_PIXEL_FORMAT_BAYER_RG_12_PACKED},
        {"BayerGB12Packed", ARV_PIXEL_FORMAT_BAYER_GB_12_PACKED},
        {"BayerGR12Packed", ARV_PIXEL_FORMAT_BAYER_GR_12_PACKED},
        {"BayerBG12Packed", ARV_PIXEL_FORMAT_BAYER_BG_12_PACKED},
        {"BayerRG16", ARV_PIXEL_FORMAT_BAYER_RG_16},
        {"BayerGB16", ARV_PIXEL_FORMAT_BAYER_GB_16},
        {"BayerGR16", ARV_PIXEL_FORMAT_BAYER_GR_16},
        {"BayerBG16", ARV_PIXEL_FORMAT_BAYER_BG_16},
    };
    for (const auto& [name, code] : aravis) {
        const PixelFormat* f = find_pixel_format(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->code, code) << name;
    }
}
#endif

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
