// A synthetic image with one bright spot at the centre, for checking the export path
// without a camera.
#pragma once

#include "image_plane.h"

// image[r * 640 + c] = 1 / (d * 0.001 + 1) with d = (r - 240)^2 + (c - 320)^2.
void make_test_pattern(image_plane& image);

// Builds the pattern and saves it, unscaled, as "test.png". Returns 0.
int write_test_image();
