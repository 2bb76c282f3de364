// Arithmetic on whole frames: summing raw frames, scaling the sum, finding the maximum.
#pragma once

#include <cstdint>

#include "image_plane.h"

// The running sum of the frames of one run; after scale_image it holds the final image.
extern image_plane frame_sum;

// Decodes one raw frame (FRAME_BYTES bytes, big-endian 16-bit samples) and adds it
// into frame_sum. Sums are never clamped.
void accumulate_frame(const std::uint8_t* raw);

// destination[k] = (source[k] * multiplier) / divisor, each step rounded once. The run
// averages with multiplier 16 and divisor N: a sum of whole counts times 16 is exact, so the
// one correctly rounded division gives every whole-number average exactly and never rounds a
// fraction up to the next whole number (a premultiplied factor 16 / N would: 49 frames of 1
// would give the double below 16). Source and destination may be the same plane.
void scale_image(const image_plane& source, image_plane& destination, double multiplier,
                 double divisor);

// The largest sample, starting from -1e20 and keeping the last sample that is >= the
// current maximum, so a NaN never replaces it and an all-NaN plane gives -1e20.
double find_max_value(const image_plane& image);
