// Arithmetic on whole frames: summing raw frames, scaling the sum, finding the maximum. Every
// kernel takes its planes as spans of the run's frame size and handles any length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "frame_view.h"

// Decodes one raw frame (sum.size() big-endian 16-bit samples) and adds it into sum. Sums
// are never clamped.
void accumulate_frame(std::span<double> sum, const std::uint8_t* raw);

// The running sum of a run's frames, in any layout a camera sends: exact integers summed in
// 32 bits, half the bytes a frame moves through doubles, for as many frames of 16-bit
// samples as cannot overflow them (65537), then taken into the sums in doubles (exact below
// 2^53).
class FrameSum {
  public:
    // Sizes the 32-bit sums once, for frames of sum.size() samples, to be taken into `sum`
    // (which outlives this).
    void start(std::span<double> sum);

    // Adds one frame (frame.pixels() == the pixels started with): words and bytes straight
    // from the frame, packed layouts unpacked a row at a time into `row`, which holds
    // 2 * frame.width bytes. No allocation.
    void add(const FrameView& frame, std::uint8_t* row);

    // Takes the frames added since the last time into the sum.
    void complete();

  private:
    std::span<double> sum_;
    std::vector<std::uint32_t> block_;
    std::uint32_t block_frames_ = 0;
    std::uint32_t in_block_ = 0;
};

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
