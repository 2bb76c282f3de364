// Arithmetic on whole frames: summing raw frames, scaling the sum, finding the maximum. Every
// kernel takes its planes as spans of the run's frame size and handles any length.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "frame_view.h"

// The running sum of a run's frames, in any layout a camera sends: exact integers summed in
// 32 bits, half the bytes a frame moves through doubles, then made the sums in doubles (exact
// below 2^53). A run of up to BLOCK_FRAMES frames keeps its 32-bit sums in the doubles' own
// storage, so it needs no memory beyond them; a longer one sums blocks of that many frames in
// a plane of their own and takes each into the doubles as it fills.
class FrameSum {
  public:
    // As many frames of 16-bit samples as a 32-bit sum holds.
    static constexpr std::uint64_t BLOCK_FRAMES = UINT32_MAX / UINT16_MAX;

    // Starts a run of at most `frames` frames of sum.size() samples, summed into `sum` (zeroed
    // here; it outlives this and is not read until complete()).
    void start(std::span<double> sum, std::uint64_t frames);

    // Adds one frame (frame.pixels() == sum.size()): words and bytes straight from the frame,
    // packed layouts unpacked a row at a time into `row`, which holds 2 * frame.width bytes.
    // No allocation.
    void add(const FrameView& frame, std::uint8_t* row);

    // The sum of every frame added, in the doubles given to start(). A run of up to
    // BLOCK_FRAMES frames adds none after this.
    std::span<double> complete();

  private:
    std::span<double> sum_;
    std::uint8_t* block_ = nullptr;  // the 32-bit sums
    std::vector<std::uint8_t> own_block_;
    std::uint64_t in_block_ = 0;
    bool widened_ = false;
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
