// Per-pixel statistics over the frames of one run, kept only when asked for: exact sums of
// the samples and of their squares, and how many frames reached full scale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_view.h"

class FrameMoments {
  public:
    // Allocates the sums once, before acquisition, for frames of `pixels` samples; full_scale
    // is the largest raw sample (2^bits - 1), the value a saturated pixel holds.
    void start(std::size_t pixels, std::uint16_t full_scale);
    bool started() const { return !sum_.empty(); }

    // Adds one raw frame of big-endian 16-bit samples, as many as start() was given. No
    // allocation. Exact for 16-bit samples up to 2^31 frames.
    void add(const std::uint8_t* raw);
    // The same for a frame of any layout: words and bytes straight from the frame, packed
    // layouts unpacked a row at a time into `row` (2 * frame.width bytes).
    void add(const FrameView& frame, std::uint8_t* row);

    // Takes in the frames added since the last time; the figures below count every frame
    // after this. Cheap when there is nothing to take in.
    void complete();

    std::uint64_t frames() const { return frames_; }
    std::size_t pixels() const { return sum_.size(); }

    // The sample standard deviation (N - 1) of pixel k over the frames, from the exact
    // sums; 0 for fewer than two frames.
    double sigma(std::size_t k) const;
    // The exact sum of pixel k over the frames.
    std::uint64_t sum(std::size_t k) const { return sum_[k]; }
    // Frames in which pixel k held full scale.
    std::uint32_t saturated_frames(std::size_t k) const { return saturated_[k]; }

    // Pixels at full scale in at least one frame, and in every frame.
    std::size_t pixels_saturated_once() const;
    std::size_t pixels_saturated_always() const;

  private:
    enum class Layout { be16, le16, u8 };
    template <typename Run>
    void each_run(const FrameView& frame, std::uint8_t* row, Run&& run);

    // The totals, in 64 bits.
    std::vector<std::uint64_t> sum_;
    std::vector<std::uint64_t> sum_squares_;
    std::vector<std::uint32_t> saturated_;
    // Samples of up to 15 bits are summed frame by frame in 32 bits, half the bytes a frame
    // moves, for as many frames as cannot overflow them (block_frames_), then taken into the
    // totals; 16-bit samples go straight into the totals.
    std::vector<std::uint32_t> block_sum_;
    std::vector<std::uint32_t> block_squares_;
    std::uint32_t block_frames_ = 0;
    std::uint32_t in_block_ = 0;
    std::uint16_t full_scale_ = 0;
    std::uint64_t frames_ = 0;
};
