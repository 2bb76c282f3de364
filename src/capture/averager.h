// The plain run's frame sink: the running sum of the frames and, where a file or the summary
// needs them, their exact per-pixel moments and saturation counts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "frame_accumulator.h"
#include "frame_moments.h"
#include "frame_sink.h"
#include "plane.h"

class Averager final : public FrameSink {
  public:
    // Sizes everything once, for at most `frames` frames of width x height. With moments,
    // full_scale is the largest raw sample (2^bits - 1).
    Averager(int width, int height, std::uint64_t frames, bool moments, std::uint16_t full_scale);

    bool take(const FrameView& frame, std::string& error) override;

    // The sum of the frames taken, made when first asked for; the run scales it into the image
    // in place. No frame is taken after this. With moments the frames are summed once,
    // exactly, in the moments' integers, and this plane is made from them.
    Plane<double>& sum();
    // Gives the sum's memory back once the run has taken the image from it (a 12 MP sum is
    // 96 MB, which the file writers can use better). The moments stay.
    void release_sum() { sum_ = Plane<double>(); }
    // The moments, every frame taken in.
    FrameMoments& moments();
    int frames() const { return frames_; }

  private:
    Plane<double> sum_;
    FrameSum frame_sum_;  // without moments
    FrameMoments moments_;
    // One row of a packed frame's samples, unpacked.
    std::vector<std::uint8_t> row_;
    int frames_ = 0;
    bool sum_made_ = false;
};
