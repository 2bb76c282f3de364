// Arithmetic on whole frames: summing raw frames, scaling the sum, finding the maximum. Every
// kernel takes its planes as spans of the run's frame size and handles any length.
#pragma once

#include <cstdint>
#include <span>

// Decodes one raw frame (sum.size() big-endian 16-bit samples) and adds it into sum. Sums
// are never clamped.
void accumulate_frame(std::span<double> sum, const std::uint8_t* raw);

// destination[k] = (source[k] * multiplier) / divisor, each step rounded once. The run
// averages with multiplier 16 and divisor N: a sum of whole counts times 16 is exact, so the
// one correctly rounded division gives every whole-number average exactly and never rounds a
// fraction up to the next whole number (a premultiplied factor 16 / N would: 49 frames of 1
// would give the double below 16). Source and destination may be the same plane; they are of
// one size.
void scale_image(std::span<const double> source, std::span<double> destination, double multiplier,
                 double divisor);

// The largest sample, starting from -1e20 and keeping the last sample that is >= the
// current maximum, so a NaN never replaces it and an all-NaN plane gives -1e20.
double find_max_value(std::span<const double> image);
