#include "test_pattern.h"

#include "png_export.h"

void make_test_pattern(image_plane& image) {
    for (int r = 0; r < IMAGE_HEIGHT; ++r) {
        for (int c = 0; c < IMAGE_WIDTH; ++c) {
            const int d = (r - 240) * (r - 240) + (c - 320) * (c - 320);
            image[static_cast<std::size_t>(r) * IMAGE_WIDTH + c] = 1.0 / (d * 0.001 + 1.0);
        }
    }
}

int write_test_image() {
    static image_plane pattern;
    make_test_pattern(pattern);
    save_image_png(pattern, "test.png");
    return 0;
}
