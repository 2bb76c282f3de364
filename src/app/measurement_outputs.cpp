#include "measurement_outputs.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "output_file.h"
#include "png_export.h"
#include "session.h"
#include "setup.h"

namespace {

// The format for a destination: by --format or the extension, among those allowed.
bool choose_format(const std::string& option, const std::string& path, const char* forced,
                   std::initializer_list<FileFormat> allowed, FileFormat fallback,
                   FileFormat& format, std::string& error) {
    const FileFormatEntry* entry =
        forced != nullptr ? find_file_format(forced) : file_format_for(path);
    if (entry == nullptr) {
        if (std::find(allowed.begin(), allowed.end(), fallback) == allowed.end()) {
            error = option + " '" + path + "': give a file name ending in one of:";
            for (const FileFormatEntry& f : file_formats()) {
                if (std::find(allowed.begin(), allowed.end(), f.format) == allowed.end()) continue;
                for (const auto ext : f.extensions) error.append(" ").append(ext);
            }
            return false;
        }
        format = fallback;
        return true;
    }
    if (std::find(allowed.begin(), allowed.end(), entry->format) == allowed.end()) {
        error = option + " '" + path + "': " + entry->name + " cannot hold it";
        return false;
    }
    if (!entry->built) {
        error = option + " '" + path + "': this build cannot write " + entry->name;
        return false;
    }
    std::string problem;
    if (!file_format_usable(entry->format, problem)) {
        error = option + " '" + path + "': " + problem;
        return false;
    }
    format = entry->format;
    return true;
}

std::string size_text(int width, int height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// Reads a dark or flat: finite in every pixel, or refused with how many are not; its size must
// be the run's where the run asks for one.
bool read_mean(const char* option, const std::string& path, const Options& options,
               StoredMean& mean, MeasurementPlan& plan, std::string& error) {
    if (!read_stored_mean(path, mean, error)) {
        error = std::string(option) + " '" + path + "' " + error;
        return false;
    }
    const auto not_finite = std::count_if(mean.samples.begin(), mean.samples.end(),
                                          [](float v) { return !std::isfinite(v); });
    if (not_finite > 0) {
        error = std::string(option) + " '" + path + "' has " + std::to_string(not_finite) +
                (not_finite == 1 ? " pixel that is" : " pixels that are") +
                " not a finite number (NaN or infinite)";
        return false;
    }
    const RegionRequest& region = options.frame_format.region;
    if (region.kind != RegionRequest::Kind::full &&
        (mean.width != region.width || mean.height != region.height)) {
        error = std::string(option) + " '" + path + "' is " + size_text(mean.width, mean.height) +
                ", this run takes " + size_text(region.width, region.height) + " frames (--roi)";
        return false;
    }
    const int b = options.frame_format.binning;
    if (mean.binning && (mean.binning->horizontal != b || mean.binning->vertical != b)) {
        error = std::string(option) + " '" + path + "' was taken with binning " +
                size_text(mean.binning->horizontal, mean.binning->vertical) + ", this run bins " +
                size_text(b, b);
        return false;
    }
    plan.calibration.push_back(
        CalibrationFile{option, path, mean.width, mean.height, mean.region, mean.binning});
    return true;
}

}  // namespace

std::vector<std::string> output_paths(const Options& options) {
    std::vector<std::string> paths = {options.output};
    if (!options.noise.empty()) paths.push_back(options.noise);
    if (!options.saturation.empty()) paths.push_back(options.saturation);
    if (!options.rejected.empty()) paths.push_back(options.rejected);
    return paths;
}

bool plan_measurement(const Options& options, MeasurementPlan& plan, std::string& error) {
    // Any name that is not a TIFF or FITS one stays a PNG, as it always was.
    if (!choose_format("-o", options.output,
                       options.format.empty() ? nullptr : options.format.c_str(),
                       {FileFormat::png, FileFormat::tiff, FileFormat::fits}, FileFormat::png,
                       plan.image_format, error)) {
        return false;
    }
    if (!options.noise.empty()) {
        if (options.frames < 2) {
            error = "--noise needs at least two frames (-n 2 or more)";
            return false;
        }
        if (!choose_format("--noise", options.noise, nullptr, {FileFormat::tiff, FileFormat::fits},
                           FileFormat::png, plan.noise_format, error)) {
            return false;
        }
    }
    if (!options.saturation.empty() &&
        !choose_format("--saturation", options.saturation, nullptr,
                       {FileFormat::png, FileFormat::tiff}, FileFormat::png, plan.saturation_format,
                       error)) {
        return false;
    }
    if (!options.rejected.empty() &&
        !choose_format("--rejected", options.rejected, nullptr, {FileFormat::png, FileFormat::tiff},
                       FileFormat::png, plan.rejected_format, error)) {
        return false;
    }
    const std::vector<std::string> paths = output_paths(options);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (same_destination(paths[i], paths[j])) {
                error = "'" + paths[i] + "' is given for two of the run's files";
                return false;
            }
        }
        const char* what = nullptr;
        if (const int unusable = check_output(paths[i].c_str(), &what)) {
            error = std::string(i == 0 ? "cannot store the image as '" : "cannot store '") +
                    paths[i] + "': " + what + ": " + std::strerror(unusable);
            return false;
        }
    }
    if (!options.dark.empty()) {
        StoredMean dark;
        if (!read_mean("--dark", options.dark, options, dark, plan, error)) return false;
        if ((dark.shutter_register && !options.exposure_us &&
             *dark.shutter_register != options.shutter) ||
            (dark.gain_register && !options.gain_db && *dark.gain_register != SETUP_GAIN)) {
            std::fprintf(stderr,
                         "camavg: warning: the dark '%s' was taken with shutter %d and gain %d, "
                         "this run uses shutter %d and gain %d\n",
                         options.dark.c_str(), dark.shutter_register.value_or(-1),
                         dark.gain_register.value_or(-1), options.shutter, SETUP_GAIN);
        }
        plan.dark = std::move(dark.samples);
    }
    if (!options.flat.empty()) {
        StoredMean flat;
        if (!read_mean("--flat", options.flat, options, flat, plan, error)) return false;
        double sum = 0;
        std::size_t usable = 0;
        for (const float v : flat.samples) {
            if (std::isfinite(v) && v > 0) {
                sum += v;
                ++usable;
            }
        }
        if (usable == 0) {
            error = "--flat '" + options.flat + "' has no pixel above zero";
            return false;
        }
        const double level = sum / static_cast<double>(usable);
        for (float& v : flat.samples) v = static_cast<float>(v / level);
        if (usable < flat.samples.size()) {
            std::fprintf(stderr,
                         "camavg: warning: %zu pixels of the flat '%s' are not above zero; "
                         "they are not a number in the corrected mean\n",
                         flat.samples.size() - usable, options.flat.c_str());
        }
        plan.flat = std::move(flat.samples);
    }
    return true;
}

bool calibration_matches(const MeasurementPlan& plan, const Geometry& geometry,
                         std::string& error) {
    for (const CalibrationFile& file : plan.calibration) {
        const Region& run = geometry.region;
        std::string taken;
        if (file.width != run.width || file.height != run.height) {
            taken = size_text(file.width, file.height);
        } else if (file.binning && *file.binning != geometry.binning) {
            taken = "binning " + size_text(file.binning->horizontal, file.binning->vertical);
        } else if (file.region && *file.region != run) {
            taken = describe_region(*file.region);
        } else {
            continue;
        }
        error = file.option + " '" + file.path + "' was taken at " + taken +
                ", the camera takes this run's frames at " + describe_region(run) + ", binning " +
                size_text(geometry.binning.horizontal, geometry.binning.vertical);
        return false;
    }
    return true;
}

void apply_corrections(const MeasurementPlan& plan, std::span<double> mean) {
    for (std::size_t k = 0; k < mean.size(); ++k) {
        double v = mean[k];
        if (!plan.dark.empty()) v -= plan.dark[k];
        if (!plan.flat.empty()) v = plan.flat[k] > 0 ? v / plan.flat[k] : NAN;
        mean[k] = v;
    }
}

void report_statistics(const Options& options, const PixelFigures& moments,
                       std::span<const double> mean, const MeasurementPlan& plan) {
    if (!moments.started()) return;
    std::fprintf(stderr,
                 "camavg: %zu pixels reached full scale in at least one frame, %zu in every "
                 "frame\n",
                 moments.pixels_saturated_once(), moments.pixels_saturated_always());
    if (!options.stats) return;
    double sum = 0, sigma_sum = 0;
    std::size_t n = 0, sigmas = 0;
    for (std::size_t k = 0; k < mean.size(); ++k) {
        if (!std::isfinite(mean[k])) continue;
        sum += mean[k];
        double sigma = moments.sigma(k);
        if (!plan.flat.empty()) sigma /= plan.flat[k];
        // A combine that kept fewer than two samples of a pixel has no spread there.
        if (std::isfinite(sigma)) {
            sigma_sum += sigma;
            ++sigmas;
        }
        ++n;
    }
    if (n == 0) return;
    const double average = sum / static_cast<double>(n);
    // The spread about the mean, in a second pass: the sum of squares less n times the
    // squared mean would lose the spread of a bright image in rounding.
    double deviations = 0;
    for (std::size_t k = 0; k < mean.size(); ++k) {
        if (std::isfinite(mean[k])) deviations += (mean[k] - average) * (mean[k] - average);
    }
    const double spatial = n > 1 ? std::sqrt(deviations / static_cast<double>(n - 1)) : 0.0;
    const double temporal = sigmas > 0 ? sigma_sum / static_cast<double>(sigmas) : 0.0;
    std::fprintf(stderr, "camavg: mean %.4f counts, spatial sigma %.4f counts\n", average, spatial);
    if (moments.frames() >= 2) {
        std::fprintf(stderr, "camavg: mean temporal sigma %.4f counts, SNR %.2f\n", temporal,
                     temporal > 0 ? average / temporal : INFINITY);
    } else {
        std::fprintf(stderr, "camavg: temporal sigma needs two frames or more\n");
    }
}

Stored store_measurement_files(const Options& options, const MeasurementPlan& plan,
                               std::span<const double> mean, const PixelFigures& moments,
                               const Measurement& metadata, StagedFiles& staged) {
    const std::size_t pixels = metadata.geometry.pixels();
    // One float plane at a time, made only for a file that needs it.
    std::vector<float> samples;
    if (plan.image_format != FileFormat::png || !options.noise.empty()) samples.resize(pixels);
    if (plan.image_format != FileFormat::png) {
        for (std::size_t k = 0; k < pixels; ++k) samples[k] = static_cast<float>(mean[k]);
        const Stored written =
            write_measurement(options.output, plan.image_format, samples, metadata, &staged);
        if (!written.stored()) return written;
    }
    if (!options.noise.empty()) {
        for (std::size_t k = 0; k < pixels; ++k) {
            double sigma = moments.sigma(k);
            if (!plan.flat.empty()) sigma = plan.flat[k] > 0 ? sigma / plan.flat[k] : NAN;
            samples[k] = static_cast<float>(sigma);
        }
        Measurement m = metadata;
        m.content = "noise";
        m.noise_of = moments.sigma_of();
        const Stored written =
            write_measurement(options.noise, plan.noise_format, samples, m, &staged);
        if (!written.stored()) return written;
    }
    if (!options.saturation.empty()) {
        std::vector<std::uint16_t> counts(pixels);
        for (std::size_t k = 0; k < pixels; ++k) {
            counts[k] = static_cast<std::uint16_t>(
                std::min<std::uint32_t>(moments.saturated_frames(k), 65535));
        }
        Measurement m = metadata;
        m.content = "saturated frames";
        m.unit = "frames";
        if (plan.saturation_format == FileFormat::png) {
            std::vector<std::uint8_t> packed(2 * pixels);
            for (std::size_t k = 0; k < pixels; ++k) {
                packed[2 * k] = static_cast<std::uint8_t>(counts[k] >> 8);
                packed[2 * k + 1] = static_cast<std::uint8_t>(counts[k]);
            }
            return write_png_file(options.saturation.c_str(), packed.data(),
                                  metadata.geometry.width(), metadata.geometry.height(), -1,
                                  &staged);
        }
        return write_counts(options.saturation, plan.saturation_format, counts, m, &staged);
    }
    return Stored{};
}
