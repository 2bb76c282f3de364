// Image geometry shared by every subsystem: the one frame size, the double image
// plane and the layout of a raw camera frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr int IMAGE_WIDTH = 640;
inline constexpr int IMAGE_HEIGHT = 480;
inline constexpr std::size_t IMAGE_PIXELS = std::size_t{IMAGE_WIDTH} * IMAGE_HEIGHT;

// Bytes in one frame of 16-bit samples. A raw frame holds IMAGE_PIXELS unsigned
// 16-bit samples in image_plane order, each with its more significant byte first.
inline constexpr std::size_t FRAME_BYTES = IMAGE_PIXELS * 2;

// 640 x 480 doubles, row-major: row r, column c lives at index r * IMAGE_WIDTH + c.
using image_plane = std::array<double, IMAGE_PIXELS>;

// One raw frame's bytes as the camera driver hands them out.
using raw_frame = std::array<std::uint8_t, FRAME_BYTES>;
