// The EMVA 1288 figures of a camera (linear model) from a dataset of bright and dark
// series: the photon transfer, sensitivity, saturation, noise, dynamic range, linearity,
// dark current and spatial non-uniformity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emva_dataset.h"

namespace emva {

// What the images of one series give.
struct SeriesStatistics {
    int images = 0;
    double mean = 0.0;  // mu_y: the mean of the first two images, DN
    double temporal_variance =
        0.0;  // sigma^2_y from those two: mean((A - B)^2)/2 - (muA - muB)^2/2
    // Series of more than two images (stacks):
    double stack_mean = 0.0;               // of all images, DN
    double stack_temporal_variance = 0.0;  // each pixel's variance over the stack (L - 1), averaged
    double spatial_variance_measured = 0.0;  // of the pixels' stack means (MN - 1)
    double spatial_variance = 0.0;  // with the residual temporal variance (sigma^2 / L) removed
};

// The mean and temporal variance of a pair of images A and B of `pixels` samples each:
// (mean(A) + mean(B)) / 2 and mean((A - B)^2) / 2 - (mean(A) - mean(B))^2 / 2, from exact
// integer sums.
struct PairStatistics {
    double mean = 0.0;
    double variance = 0.0;
};
PairStatistics pair_statistics(const std::uint16_t* a, const std::uint16_t* b, std::size_t pixels);

// Reads the series' images; false with the image and what is wrong.
bool series_statistics(const std::filesystem::path& folder, const Dataset& dataset,
                       const Series& series, SeriesStatistics& statistics, std::string& error);

// The statistics of every series, read on up to `threads` threads (0: one per core).
bool dataset_statistics(const std::filesystem::path& folder, const Dataset& dataset,
                        std::vector<SeriesStatistics>& statistics, std::string& error,
                        unsigned threads = 0);

// A bright series with the dark series of its exposure time.
struct Step {
    double exposure_ns = 0.0;
    double photons = 0.0;
    double mu_y = 0.0, var_y = 0.0;                    // bright
    double mu_dark = 0.0, var_dark = 0.0;              // dark, same exposure
    double signal() const { return mu_y - mu_dark; }   // mu_y - mu_y.dark
    double noise() const { return var_y - var_dark; }  // sigma^2_y - sigma^2_y.dark
};

// A straight line y = intercept + slope x fitted to steps [first, last].
struct LineFit {
    double slope = 0.0;
    double intercept = 0.0;
    std::size_t first = 0, last = 0;
};

struct Figures {
    std::vector<Step> steps;     // ordered by photons
    std::size_t saturation = 0;  // the step where sigma^2_y peaks
    LineFit photon_transfer;     // noise() over signal(): the slope is K
    LineFit sensitivity;         // signal() over photons: the slope is R
    LineFit linearity;           // signal() over photons within 5 ... 95 % of saturation
    std::vector<double> linearity_deviation;  // percent, for steps [linearity.first, .last]

    double K = 0.0;                 // DN per electron
    double sigma_y_dark = 0.0;      // DN, at the shortest exposure
    double sigma_d = 0.0;           // e-, read (dark) noise
    bool sigma_d_is_limit = false;  // sigma^2_y.dark was below 0.24 DN^2: sigma_d is an upper bound
    double R = 0.0;                 // DN per photon
    double qe = 0.0;                // percent; meaningful only with calibrated photons
    double mu_e_sat = 0.0;          // e-, saturation capacity
    double mu_p_sat = 0.0;          // photons at the saturation step
    double mu_e_min = 0.0;          // e-, absolute sensitivity threshold
    double mu_p_min = 0.0;          // photons
    double snr_max = 0.0;           // ratio
    double dynamic_range = 0.0;     // ratio
    bool linearity_fitted = false;  // two steps or more lie within 5 ... 95 %
    double le_min = 0.0, le_max = 0.0;   // percent, when linearity_fitted
    std::optional<double> dark_current;  // e-/s, with two or more exposure times
    std::optional<LineFit> dark_fit;     // mu_y.dark over exposure (s), DN and DN/s
    std::vector<std::pair<double, double>>
        dark_means;              // (exposure s, mu_y.dark) of every dark series
    std::optional<double> dsnu;  // e-, from a dark stack
    std::optional<double> prnu;  // percent, from a bright stack with its dark
    double stack_exposure_ns = 0.0;
    int stack_images = 0;
    bool placeholder_photons = false;
};

// The figures; false with the reason when the dataset cannot give them.
bool compute_figures(const Dataset& dataset, const std::vector<SeriesStatistics>& statistics,
                     Figures& figures, std::string& error);

// The signal-to-noise ratio the linear model predicts at `photons`.
double model_snr(const Figures& figures, double photons);

}  // namespace emva
