// A synthetic image with one bright spot at the centre, for checking the export path
// without a camera.
#pragma once

#include <span>

// The pattern's size: the classic 640 x 480 frame.
inline constexpr int TEST_PATTERN_WIDTH = 640;
inline constexpr int TEST_PATTERN_HEIGHT = 480;

// image[r * 640 + c] = 1 / (d * 0.001 + 1) with d = (r - 240)^2 + (c - 320)^2, for a plane of
// 640 x 480 samples.
void make_test_pattern(std::span<double> image);

// Builds the pattern and saves it, unscaled, as "test.png". Returns 0.
int write_test_image();
