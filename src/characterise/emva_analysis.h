// The EMVA 1288 figures of a camera (release 4.0, linear model) from a dataset of bright and
// dark series: the photon transfer, sensitivity, saturation, noise, dynamic range, linearity,
// dark current, and the spatial non-uniformities with their row, column and pixel parts,
// spectrograms, histograms and defect pixels.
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
    std::vector<std::uint32_t> pixel_sums;  // each pixel's sum over the stack, row-major
    int sample_shift = 0;  // the samples were left-aligned by this many bits and are read back
};

// The mean and temporal variance of a pair of images A and B of `pixels` samples each:
// (mean(A) + mean(B)) / 2 and mean((A - B)^2) / 2 - (mean(A) - mean(B))^2 / 2, from exact
// integer sums.
struct PairStatistics {
    double mean = 0.0;
    double variance = 0.0;
};
PairStatistics pair_statistics(const std::uint16_t* a, const std::uint16_t* b, std::size_t pixels);

// How the images were read.
struct ReadReport {
    unsigned threads = 0;  // reader threads used
    std::uint64_t bytes_per_reader = 0;
    int sample_shift = 0;        // left-aligned samples shifted back by this many bits
    std::string alignment_note;  // why they were taken as left-aligned; "" when not
    std::string memory_note;     // fewer threads than asked, for the memory available
};

// The statistics of every series, read on up to `threads` threads (0: one per core); each
// series of more than two images is split into ranges of images summed exactly in integers
// and added up at the end. The readers' buffers are capped by the memory available.
bool dataset_statistics(const std::filesystem::path& folder, const Dataset& dataset,
                        std::vector<SeriesStatistics>& statistics, std::string& error,
                        unsigned threads = 0, ReadReport* report = nullptr);

// The memory the process may still take, in bytes: the system's available memory, within
// any address-space limit.
std::uint64_t memory_available();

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

// The spatial variances of one stack's mean image (DN^2), the temporal noise left in the mean
// removed; with their column, row and pixel parts (release 4.0 section 4.3). None: below zero,
// not measurable.
struct SpatialVariances {
    double measured = 0.0;  // of the mean image, as it is
    std::optional<double> total, column, row, pixel;
};

// A spectrogram: the standard deviation (DN, or % for the photo-response) that each spatial
// frequency (cycles per pixel, 0 ... 0.5) carries, horizontal (along the rows) and vertical.
struct Spectrogram {
    std::vector<double> frequency_h, amplitude_h;
    std::vector<double> frequency_v, amplitude_v;
};

// A histogram of the pixels' deviations from the mean of a (highpass-filtered) mean image,
// with the standard's bins of I / L (release 3.1 section 8.4, kept by 4.0); and the
// accumulated histogram of the absolute deviations: the pixels deviating at least by x.
struct Histogram {
    std::vector<double> centre;      // DN (dark) or % (photo-response)
    std::vector<double> count;       // pixels per bin
    std::vector<double> abs_centre;  // the accumulated one's bins
    std::vector<double> at_least;    // percent of the pixels deviating at least so much
    double sigma = 0.0;              // the spatial standard deviation, for the normal curve
    double pixels = 0.0;
    double bin_width = 0.0;
};

// Pixels deviating from the mean by more than `times` x the spatial standard deviation.
struct DefectCount {
    double times = 0.0;
    double threshold = 0.0;  // DN or %
    std::size_t pixels = 0;
};

struct Spatial {
    bool highpass = false;          // release 4.0 section 8.1's highpass before the variances
    int rows = 0, columns = 0;      // of the part of the image used (the filter's border cut off)
    SpatialVariances dark, bright;  // filtered when highpass
    SpatialVariances dark_unfiltered, bright_unfiltered;
    double mu_dark = 0.0, mu_bright = 0.0;                      // the stacks' means, DN
    double sigma2_stack_dark = 0.0, sigma2_stack_bright = 0.0;  // temporal, DN^2
    int images_dark = 0, images_bright = 0;
    double exposure_ns = 0.0;
    double photons = 0.0;
    Spectrogram dsnu_spectrogram, prnu_spectrogram;
    Histogram dsnu_histogram, prnu_histogram;
    std::vector<DefectCount> dark_defects, bright_defects;
    bool has_bright = false;
};

struct Figures {
    std::vector<Step> steps;             // the two-image bright series, ordered by photons
    std::size_t saturation = 0;          // the step where sigma^2_y peaks
    std::size_t last_local_maximum = 0;  // the last step whose sigma^2_y exceeds its neighbours'
    LineFit photon_transfer;             // noise() over signal() through the origin: the slope is K
    LineFit sensitivity;                 // signal() over photons through the origin: the slope is R
    LineFit linearity;  // signal() over photons within 5 ... 95 %, relative deviations
    std::vector<double> linearity_deviation;  // percent, for steps [linearity.first, .last]

    double K = 0.0;                 // DN per electron
    double sigma_y_dark = 0.0;      // DN, at the shortest exposure, as measured
    double var_y_dark_used = 0.0;   // DN^2: the measured one, or the 0.24 DN^2 floor
    bool dark_is_limit = false;     // sigma^2_y.dark < 0.24 DN^2: the figures from it are limits
    double sigma_d = 0.0;           // e-, read (dark) noise
    double R = 0.0;                 // DN per photon
    double qe = 0.0;                // percent; meaningful only with calibrated photons
    double mu_e_sat = 0.0;          // e-, saturation capacity: eta mu_p.sat
    double mu_p_sat = 0.0;          // photons at the saturation step
    double mu_e_min = 0.0;          // e-, absolute sensitivity threshold
    double mu_p_min = 0.0;          // photons
    double snr_max = 0.0;           // ratio
    double dynamic_range = 0.0;     // ratio
    bool linearity_fitted = false;  // two steps or more lie within 5 ... 95 %
    double le_min = 0.0, le_max = 0.0, le = 0.0;       // percent, when linearity_fitted
    double linearity_low = 0.0, linearity_high = 0.0;  // the 5 and 95 % signals, DN
    std::optional<double> dark_current;      // e-/s from the dark mean, two exposure times or more
    std::optional<double> dark_current_var;  // e-/s from the dark variance
    std::optional<LineFit> dark_fit;         // mu_y.dark over exposure (s), DN and DN/s
    std::optional<LineFit> dark_var_fit;     // sigma^2_y.dark over exposure (s)
    bool dark_current_series = false;        // from 'dc' series
    std::vector<std::pair<double, double>> dark_means;      // (exposure s, mu_y.dark)
    std::vector<std::pair<double, double>> dark_variances;  // (exposure s, sigma^2_y.dark)
    std::optional<Spatial> spatial;  // from a dark stack, and a bright one at its exposure
    std::optional<double> dsnu, dsnu_dn, dsnu_row, dsnu_col, dsnu_pixel;  // e- (dsnu_dn: DN)
    std::optional<double> prnu, prnu_row, prnu_col, prnu_pixel;           // percent
    std::optional<double> dsnu_unfiltered, prnu_unfiltered;  // without the highpass filter
    std::string spatial_note;                                // why the spatial figures are missing
    double stack_exposure_ns = 0.0;
    int stack_images = 0;
    bool placeholder_photons = false;
    std::vector<std::string> warnings;  // plausibility: printed and in the report
    std::vector<std::string> notes;     // how the data were read
};

// The figures; false with the reason when the dataset cannot give them. The spatial figures
// come from the stacks' per-pixel sums in `statistics`.
bool compute_figures(const Dataset& dataset, const std::vector<SeriesStatistics>& statistics,
                     Figures& figures, std::string& error);

// The signal-to-noise ratio the linear model predicts at `photons`.
double model_snr(const Figures& figures, double photons);

// The spatial analysis of a dark stack and, when given, a bright one (release 4.0 sections 4
// and 8): exposed for the tests.
Spatial spatial_analysis(const std::uint32_t* dark_sums, int dark_images, double sigma2_dark,
                         const std::uint32_t* bright_sums, int bright_images, double sigma2_bright,
                         int width, int height);

// The highpass filter of release 4.0 section 8.1 on a height x width image: the image less
// its lowpass (7 x 7 box, 11 x 11 box, 3 x 3 binomial), on the part where the filter fits
// whole (a border of 9 pixels cut off). Exposed for the tests.
std::vector<double> highpass(const std::vector<double>& image, int width, int height);
inline constexpr int HIGHPASS_BORDER = 9;

}  // namespace emva
