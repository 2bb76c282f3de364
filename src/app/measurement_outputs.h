// The files a run stores besides (or instead of) its PNG, and the dark and flat it applies:
// planned and checked before the camera is touched, written once the frames are in.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "frame_format.h"
#include "frame_moments.h"
#include "measurement_file.h"
#include "options.h"
#include "staged_files.h"

// Where a dark or flat was taken on the sensor, as its file records it.
struct CalibrationFile {
    std::string option;  // "--dark" or "--flat"
    std::string path;
    int width = 0;
    int height = 0;
    std::optional<Region> region;
    std::optional<Binning> binning;
};

struct MeasurementPlan {
    FileFormat image_format = FileFormat::png;
    FileFormat noise_format = FileFormat::tiff;
    FileFormat saturation_format = FileFormat::png;
    FileFormat rejected_format = FileFormat::png;
    std::vector<float> dark;                   // empty: none
    std::vector<float> flat;                   // normalised to its mean; empty: none
    std::vector<CalibrationFile> calibration;  // the dark and flat read
    bool corrects() const { return !dark.empty() || !flat.empty(); }
};

// Chooses the formats, checks every destination and reads the dark and flat, whose size must
// be the one the run asks for. false with the reason (a usage error) when any of it cannot be
// done.
bool plan_measurement(const Options& options, MeasurementPlan& plan, std::string& error);

// Whether the dark and flat were taken where the camera now takes the run's frames: the same
// size, binning and, where their files record it, offsets. false with the reason.
bool calibration_matches(const MeasurementPlan& plan, const Geometry& geometry, std::string& error);

// Every destination the run writes (image, noise, saturation, rejected), for checks of the
// trace.
std::vector<std::string> output_paths(const Options& options);

// What the noise and saturation files and the summary read of each pixel: the exact moments
// of a plain run over every frame, or what a combine kept (combine_run.h).
class PixelFigures {
  public:
    virtual bool started() const = 0;  // kept at all: some file or the summary needs them
    virtual std::uint64_t frames() const = 0;
    virtual double sigma(std::size_t k) const = 0;
    virtual std::uint32_t saturated_frames(std::size_t k) const = 0;
    virtual std::size_t pixels_saturated_once() const = 0;
    virtual std::size_t pixels_saturated_always() const = 0;
    // The samples sigma() is the spread of, for the noise file's metadata; "" for all of them.
    virtual const char* sigma_of() const { return ""; }

  protected:
    ~PixelFigures() = default;
};

// A plain run's moments as PixelFigures.
class MomentFigures final : public PixelFigures {
  public:
    explicit MomentFigures(const FrameMoments& moments) : moments_(moments) {}
    bool started() const override { return moments_.started(); }
    std::uint64_t frames() const override { return moments_.frames(); }
    double sigma(std::size_t k) const override { return moments_.sigma(k); }
    std::uint32_t saturated_frames(std::size_t k) const override {
        return moments_.saturated_frames(k);
    }
    std::size_t pixels_saturated_once() const override { return moments_.pixels_saturated_once(); }
    std::size_t pixels_saturated_always() const override {
        return moments_.pixels_saturated_always();
    }

  private:
    const FrameMoments& moments_;
};

// mean = (mean - dark) / flat, in place.
void apply_corrections(const MeasurementPlan& plan, std::span<double> mean);

// The stderr lines after the maximum line: saturated pixels, and with --stats the summary.
void report_statistics(const Options& options, const PixelFigures& moments,
                       std::span<const double> mean, const MeasurementPlan& plan);

// Writes the image when it is a TIFF or FITS mean, then the noise and saturation files, of
// metadata.geometry's size, each whole into `staged` (moved into place later, together with
// the run's other files). The first that cannot be written is reported.
Stored store_measurement_files(const Options& options, const MeasurementPlan& plan,
                               std::span<const double> mean, const PixelFigures& moments,
                               const Measurement& metadata, StagedFiles& staged);
