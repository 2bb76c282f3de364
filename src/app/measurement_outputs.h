// The files a run stores besides (or instead of) its PNG, and the dark and flat it applies:
// planned and checked before the camera is touched, written once the frames are in.
#pragma once

#include <string>
#include <vector>

#include "frame_moments.h"
#include "image_plane.h"
#include "measurement_file.h"
#include "options.h"

struct MeasurementPlan {
    FileFormat image_format = FileFormat::png;
    FileFormat noise_format = FileFormat::tiff;
    FileFormat saturation_format = FileFormat::png;
    std::vector<float> dark;  // empty: none
    std::vector<float> flat;  // normalised to its mean; empty: none
    bool corrects() const { return !dark.empty() || !flat.empty(); }
};

// Chooses the formats, checks every destination and reads the dark and flat. false with
// the reason (a usage error) when any of it cannot be done.
bool plan_measurement(const Options& options, MeasurementPlan& plan, std::string& error);

// Whether two paths name one file, existing or yet to be made, as the writer resolves them
// (output_file.h: outputs_coincide).
bool same_destination(const std::string& a, const std::string& b);

// Every destination the run writes (image, noise, saturation), for checks of the trace.
std::vector<std::string> output_paths(const Options& options);

// mean = (mean - dark) / flat, in place.
void apply_corrections(const MeasurementPlan& plan, image_plane& mean);

// The stderr lines after the maximum line: saturated pixels, and with --stats the summary.
void report_statistics(const Options& options, const FrameMoments& moments, const image_plane& mean,
                       const MeasurementPlan& plan);

// Stores the image when it is a TIFF or FITS mean, then the noise and saturation files.
// false when the commit guard abandoned one (a signal); `stored` lists what was stored.
bool store_measurement_files(const Options& options, const MeasurementPlan& plan,
                             const image_plane& mean, const FrameMoments& moments,
                             const Measurement& metadata, std::vector<std::string>& stored);
