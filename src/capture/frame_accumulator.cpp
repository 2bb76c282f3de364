#include "frame_accumulator.h"

image_plane frame_sum{};

namespace {

// Each frame is decoded here first, then added into frame_sum.
std::array<std::int32_t, IMAGE_PIXELS> decoded_samples{};

}  // namespace

void accumulate_frame(const std::uint8_t* raw) {
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        decoded_samples[k] = std::int32_t{raw[2 * k]} * 256 + std::int32_t{raw[2 * k + 1]};
    }
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        frame_sum[k] = frame_sum[k] + static_cast<double>(decoded_samples[k]);
    }
}

void scale_image(const image_plane& source, image_plane& destination, double factor) {
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        destination[k] = source[k] * factor;
    }
}

double find_max_value(const image_plane& image) {
    double current = -1e20;
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        if (image[k] >= current) current = image[k];
    }
    return current;
}
