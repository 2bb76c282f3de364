// Combining kept frames into one value per pixel, with rejection: the median, sigma clipping
// (centred on the median, the scale from the standard deviation or the median absolute
// deviation) and min/max clipping, on the exact integer samples.
//
// Every decision is exact. The centre of a sigma clip is the median (half-integer), the
// standard deviation comes from exact integer sums (its square is V / m^2 with V an integer),
// the median absolute deviation is a quarter-integer, and the thresholds are exact decimals;
// "x beyond centre + k x scale" is decided in integers, so no rounding moves a sample in or
// out and the result does not depend on the order of the frames, the tiling or the threads.
// The iterations follow astropy's sigma_clip: each pass takes its centre and scale from the
// samples the last pass kept and rejects those outside centre - low x scale ...
// centre + high x scale; the passes stop when one rejects nothing or after the last one, and
// the samples rejected in the end are those outside the last bounds. A kept mean is the exact
// sum over the kept count, rounded once. Where everything at a pixel is rejected, its value is
// the median of all its samples, and all of them count as rejected. For an even count the
// median is the mean of the two middle samples, as numpy has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "combine_method.h"
#include "frame_store.h"
#include "plane.h"

// One pixel's result.
struct PixelCombine {
    double value = 0.0;          // in counts
    std::uint32_t rejected = 0;  // samples rejected
    std::uint32_t kept = 0;      // samples kept (0 when everything was rejected)
    std::uint64_t kept_sum = 0;  // exact sums of the kept samples and of their squares
    std::uint64_t kept_squares = 0;
};

// Combines n samples (n >= 1), reordering them in place; `scratch` holds n more samples.
PixelCombine combine_pixel(const CombineRequest& request, std::uint16_t* samples, std::uint32_t n,
                           std::uint16_t* scratch);
PixelCombine combine_pixel(const CombineRequest& request, std::uint16_t* samples, std::uint32_t n);

// The sample standard deviation (n - 1) from exact sums, computed as FrameMoments does; NaN
// for fewer than two samples.
double kept_sigma(std::uint32_t n, std::uint64_t sum, std::uint64_t sum_squares);

// What a run asks of the combine besides the values.
struct CombineWants {
    bool rejected = false;            // each pixel's count of rejected samples
    bool spread = false;              // each pixel's kept samples' sigma
    bool saturation = false;          // each pixel's count of samples at full scale
    std::uint16_t full_scale = 4095;  // the largest raw sample, 2^bits - 1
};

struct CombineResult {
    Plane<double> value;                   // counts, row-major
    std::vector<std::uint16_t> rejected;   // wants.rejected: samples rejected at each pixel
    std::vector<float> spread;             // wants.spread: the kept samples' sigma
    std::vector<std::uint16_t> saturated;  // wants.saturation: frames at full scale
    std::uint64_t rejected_samples = 0;    // over every pixel
    std::uint32_t frames = 0;              // frames combined
    std::size_t saturated_once = 0;        // wants.saturation: pixels at full scale at least once
    std::size_t saturated_always = 0;      // ... and in every frame
};

// How the combine shares out its work: threads, and the pixels each reads and computes at a
// time, within a memory budget for its buffers.
struct CombineTiles {
    unsigned threads = 1;
    std::size_t read_pixels = 0;     // a spilled store: pixels read back at a time
    std::size_t compute_pixels = 0;  // pixels transposed and combined at a time
    std::uint64_t buffer_bytes = 0;  // every thread's buffers together
};
CombineTiles plan_combine_tiles(std::size_t pixels, std::uint32_t frames, bool spilled,
                                std::uint64_t budget_bytes, unsigned threads);

enum class CombineEnd { done, cancelled, failed };

// Combines every frame in the store, `tiles.threads` threads each taking the next range of
// pixels. cancelled() is asked between ranges. failed: error says why (a read of the
// temporary file that failed, or memory).
CombineEnd combine_frames(const FrameStore& store, int width, int height,
                          const CombineRequest& request, const CombineWants& wants,
                          const CombineTiles& tiles, bool (*cancelled)(), CombineResult& result,
                          std::string& error);
