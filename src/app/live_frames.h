// The live view's frames: the newest-frame slot that hands the camera thread's frames to
// the page's server, and what the server makes of a frame (its samples, histogram and
// figures, and the part of it a page shows).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "frame_view.h"

// What the camera thread knows of a frame as it hands it over.
struct FrameStamp {
    std::uint64_t sequence = 0;     // frames taken since the live view started, from 1
    std::int64_t taken_ns = 0;      // steady clock
    std::uint64_t dropped = 0;      // frames the camera's stream left out (damaged), in all
    std::uint64_t timed_out = 0;    // frames that timed out, in all
    std::uint64_t acquisition = 0;  // counts the acquisition's starts
};

struct FrameShape {
    int width = 0;
    int height = 0;
    int bits = 12;
    std::size_t bytes() const {
        return 2 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }
};

// The newest frame only, in three buffers sized once: the camera copies each frame into the
// one it owns and swaps it with the ready one under a short lock; the reader swaps the ready
// one with its own. The camera never waits for the reader's work and allocates nothing per
// frame; a slow reader gets the newest frame, never a queue.
class NewestFrame {
  public:
    // Sizes the buffers for frames of this shape. Not per frame: when a session starts. Waits
    // for the reader to let go of its buffer (it holds none while it waits for a frame).
    void reshape(const FrameShape& shape);

    // The camera thread: a frame of the slot's shape, in the camera's layout; the slot holds
    // it as big-endian 16-bit words.
    void put(const FrameView& frame, const FrameStamp& stamp);

    // The reader: waits up to `wait` for a frame newer than `seen`. On true, data() is that
    // frame until the next take() or release(). Between take() and release() the buffers are
    // not reshaped.
    bool take(std::uint64_t seen, std::chrono::milliseconds wait);
    void release();
    const std::uint8_t* data() const { return buffers_[read_].data(); }
    const FrameStamp& stamp() const { return read_stamp_; }
    const FrameShape& shape() const { return read_shape_; }

    // Wakes a reader that waits, for shutting down.
    void wake();

  private:
    std::mutex mutex_;
    std::condition_variable fresh_cv_;
    std::condition_variable released_cv_;
    std::array<std::vector<std::uint8_t>, 3> buffers_;
    int write_ = 0;
    int ready_ = 1;
    int read_ = 2;
    bool fresh_ = false;
    bool woken_ = false;
    FrameShape shape_;
    FrameStamp ready_stamp_;
    FrameStamp read_stamp_;
    FrameShape read_shape_;
    bool reader_holds_ = false;  // from take() to release(): the read buffer is in use
};

// A frame's histogram: at most 1024 bins of equal width over 0 ... 2^bits - 1; samples above
// that range count in the last bin.
struct Histogram {
    int bin_width = 1;
    std::vector<std::uint32_t> counts;
};

inline constexpr int HISTOGRAM_BINS_MAX = 1024;

struct FrameFigures {
    double mean = 0.0;
    unsigned maximum = 0;
    std::uint64_t saturated = 0;  // samples at or above full scale, 2^bits - 1
};

// Reads a frame's big-endian samples into host order, with its histogram and figures, in
// one pass. histogram.counts is sized here only when its bin count changes.
void analyse_frame(const std::uint8_t* big_endian, std::size_t pixels, int bits,
                   std::uint16_t* samples, Histogram& histogram, FrameFigures& figures);

// The part of a frame a page shows: a region, and every step-th sample of it along each
// axis.
struct FrameCrop {
    int x = 0;
    int y = 0;
    int width = 0;  // of the region, in frame pixels
    int height = 0;
    int step = 1;
    int out_width() const { return (width + step - 1) / step; }
    int out_height() const { return (height + step - 1) / step; }
    std::size_t out_pixels() const {
        return static_cast<std::size_t>(out_width()) * static_cast<std::size_t>(out_height());
    }
};

// The region asked for cut to the frame (an empty or absent one is the whole frame), its
// start on the step's grid, and the step raised until at most max_pixels samples are sent.
FrameCrop fit_crop(int frame_width, int frame_height, int x, int y, int width, int height, int step,
                   std::size_t max_pixels);

// The crop's samples as little-endian 16-bit words, row by row, into out (2 *
// crop.out_pixels() bytes).
void copy_crop(const std::uint16_t* samples, int frame_width, const FrameCrop& crop,
               std::uint8_t* out);
