#include "frame_accumulator.h"

#include <cstring>

#include "vector_clones.h"

namespace {

// The big-endian 16-bit sample at p, as one load and a byte swap where the host is
// little-endian.
inline std::uint16_t load_be16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap16(v);
#endif
    return v;
}

}  // namespace

image_plane frame_sum{};

CAMAVG_VECTOR_CLONES void accumulate_frame(const std::uint8_t* __restrict raw) {
    // Decoding and adding in one pass over the frame: each big-endian pair converts
    // exactly to a double, so the sum is the same as decoding the whole frame first.
    double* __restrict sum = frame_sum.data();
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        sum[k] = sum[k] + static_cast<double>(load_be16(raw + 2 * k));
    }
}

CAMAVG_VECTOR_CLONES void scale_image(const image_plane& source, image_plane& destination,
                                      double factor) {
    const double* src = source.data();
    double* dst = destination.data();
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) dst[k] = src[k] * factor;
}

namespace {

// The plain form: the last sample in index order that is >= the current maximum wins.
double find_max_value_in_order(const image_plane& image) {
    double current = -1e20;
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        if (image[k] >= current) current = image[k];
    }
    return current;
}

}  // namespace

CAMAVG_VECTOR_CLONES double find_max_value(const image_plane& image) {
    // Independent lanes, each the in-order maximum of every LANES-th sample, so that the
    // loop vectorises. Lanes never hold NaN, and equal values are the same double except
    // for the sign of zero, where the order of the winners decides: that case takes the
    // plain loop.
    constexpr std::size_t LANES = 8;
    static_assert(IMAGE_PIXELS % LANES == 0);
    double lane[LANES];
    for (double& l : lane) l = -1e20;
    const double* samples = image.data();
    for (std::size_t k = 0; k < IMAGE_PIXELS; k += LANES) {
        for (std::size_t j = 0; j < LANES; ++j) {
            lane[j] = samples[k + j] >= lane[j] ? samples[k + j] : lane[j];
        }
    }
    double current = lane[0];
    for (std::size_t j = 1; j < LANES; ++j) current = lane[j] > current ? lane[j] : current;
    return current == 0.0 ? find_max_value_in_order(image) : current;
}
