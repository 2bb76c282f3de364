#include "test_pattern.h"

#include <vector>

#include "png_export.h"

void make_test_pattern(std::span<double> image) {
    for (int r = 0; r < TEST_PATTERN_HEIGHT; ++r) {
        for (int c = 0; c < TEST_PATTERN_WIDTH; ++c) {
            const int d = (r - 240) * (r - 240) + (c - 320) * (c - 320);
            image[static_cast<std::size_t>(r) * TEST_PATTERN_WIDTH + c] = 1.0 / (d * 0.001 + 1.0);
        }
    }
}

int write_test_image() {
    std::vector<double> pattern(std::size_t{TEST_PATTERN_WIDTH} * TEST_PATTERN_HEIGHT);
    make_test_pattern(pattern);
    save_image_png(pattern, TEST_PATTERN_WIDTH, TEST_PATTERN_HEIGHT, "test.png");
    return 0;
}
