// What a plain run adds when it combines kept frames (--combine other than mean): where the
// frames are kept, the combine once they are in, and what it adds to the files, the metadata
// and the summary.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "combine.h"
#include "frame_format.h"
#include "frame_store.h"
#include "measurement_outputs.h"
#include "options.h"

// The frame size a run is known to take before the camera is touched: the region asked for,
// unless it is the whole sensor, whose size only the camera knows.
std::optional<std::size_t> pixels_before_setup(const Options& options);

// Where the run keeps its frames: in memory when they and the combine's buffers fit within
// --memory, else in an unnamed temporary file beside the output with room reserved for all of
// them (a note on standard error says so). nullptr with the reason, a usage error.
std::unique_ptr<FrameStore> keep_frames(const Options& options, std::size_t pixels,
                                        std::string& error);

// The combined frames, and the figures the noise and saturation files and the summary read
// of them: the kept samples' spread, the frames at full scale.
class CombinedFrames final : public PixelFigures {
  public:
    // Combines every frame the store took on all cores, within --memory; failed: error says
    // why; cancelled: a signal came.
    CombineEnd combine(const FrameStore& store, const Options& options, const FrameFormat& format,
                       int bits, std::string& error);

    // Each pixel's value in counts; the run scales it into the image.
    Plane<double>& value() { return result_.value; }

    bool started() const override { return wants_.saturation; }
    std::uint64_t frames() const override { return result_.frames; }
    double sigma(std::size_t k) const override { return result_.spread[k]; }
    std::uint32_t saturated_frames(std::size_t k) const override { return result_.saturated[k]; }
    std::size_t pixels_saturated_once() const override { return result_.saturated_once; }
    std::size_t pixels_saturated_always() const override { return result_.saturated_always; }
    const char* sigma_of() const override;

    // COMBINE, the thresholds, the iterations and NREJECT.
    void describe(Measurement& m) const;
    // With --stats: the samples rejected, and their share.
    void report(const Options& options) const;
    // Writes the --rejected file whole into `staged`, to be moved into place with the run's
    // other files. A failure is reported.
    Stored store_rejected(const Options& options, const MeasurementPlan& plan,
                          const Measurement& metadata, StagedFiles& staged) const;

  private:
    CombineRequest request_;
    CombineWants wants_;
    CombineResult result_;
};
