// The classic 640 x 480 frame of 16-bit samples, for tests where any size would do and the
// camera's default is the natural one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr int IMAGE_WIDTH = 640;
inline constexpr int IMAGE_HEIGHT = 480;
inline constexpr std::size_t IMAGE_PIXELS = std::size_t{IMAGE_WIDTH} * IMAGE_HEIGHT;
inline constexpr std::size_t FRAME_BYTES = IMAGE_PIXELS * 2;

using image_plane = std::array<double, IMAGE_PIXELS>;
using raw_frame = std::array<std::uint8_t, FRAME_BYTES>;

// The running sum of classic frames of big-endian samples, readable after every frame.
#if __has_include("frame_accumulator.h")
#include <climits>

#include "frame_accumulator.h"

struct ClassicSum {
    image_plane plane{};
    FrameSum sum;

    ClassicSum() { reset(); }
    void reset() { sum.start(plane, UINT64_MAX); }
    void add(const std::uint8_t* raw) {
        sum.add(FrameView{raw, IMAGE_WIDTH, IMAGE_HEIGHT}, nullptr);
        sum.complete();
    }
};
#endif
