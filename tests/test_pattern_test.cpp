#include "test_pattern.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "classic_frame.h"
#include "png_reader.h"
#include "temp_dir.h"

namespace {

TEST(TestPattern, OneBrightSpotAtTheCentre) {
    auto image = std::make_unique<image_plane>();
    make_test_pattern(*image);
    const auto at = [&](int r, int c) { return (*image)[r * IMAGE_WIDTH + c]; };
    EXPECT_EQ(at(240, 320), 1.0);
    for (const auto& [r, c] : {std::pair{239, 320}, {241, 320}, {240, 319}, {240, 321}}) {
        EXPECT_EQ(at(r, c), 1.0 / (0.001 + 1.0));
    }
    EXPECT_EQ(at(0, 0), 1.0 / ((240 * 240 + 320 * 320) * 0.001 + 1.0));
    EXPECT_DOUBLE_EQ(at(0, 0), 1.0 / 161.0);
}

TEST(TestPattern, StoredImageHoldsOneAtTheCentreOnly) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const int result = write_test_image();
    std::filesystem::current_path(previous);
    EXPECT_EQ(result, 0);

    const DecodedPng png = read_png(dir / "test.png");
    ASSERT_EQ(png.samples.size(), IMAGE_PIXELS);
    for (int r = 0; r < IMAGE_HEIGHT; ++r) {
        for (int c = 0; c < IMAGE_WIDTH; ++c) {
            ASSERT_EQ(png.samples[r * IMAGE_WIDTH + c], r == 240 && c == 320 ? 1 : 0)
                << r << "," << c;
        }
    }
}

}  // namespace
