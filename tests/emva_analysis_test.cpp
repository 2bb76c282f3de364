// The EMVA 1288 dataset reader and analysis, on a small committed dataset made with numpy
// (data/emva1288_small/make_dataset.py): 16-bit PNG and TIFF frames named with Windows
// separators. Per-series statistics are checked against numpy's, computed from the same
// files read with PIL and tifffile; the figures are pinned.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "emva_analysis.h"
#include "emva_dataset.h"
#include "emva_report.h"
#include "grey_image.h"
#include "temp_dir.h"

namespace {

const std::filesystem::path SMALL = CAMAVG_SMALL_DATASET;

struct SmallDataset : ::testing::Test {
    emva::Dataset dataset;
    std::vector<emva::SeriesStatistics> statistics;
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(emva::read_descriptor(SMALL, dataset, error)) << error;
        ASSERT_TRUE(emva::dataset_statistics(SMALL, dataset, statistics, error)) << error;
    }
    const emva::SeriesStatistics& series(bool dark, int step) const {
        int seen = -1;
        for (std::size_t k = 0; k < dataset.series.size(); ++k) {
            if (dataset.series[k].dark == dark && ++seen == step) return statistics[k];
        }
        throw std::out_of_range("no such series");
    }
};

TEST_F(SmallDataset, SeriesStatisticsAgreeWithNumpy) {
    EXPECT_EQ(dataset.bits, 12);
    EXPECT_EQ(dataset.width, 64);
    EXPECT_EQ(dataset.height, 48);
    ASSERT_EQ(dataset.series.size(), 20u);
    EXPECT_NEAR(series(false, 0).mean, 89.9684244792, 1e-9);
    EXPECT_NEAR(series(false, 0).temporal_variance, 13.66056633, 1e-8);
    EXPECT_NEAR(series(true, 9).mean, 40.2021484375, 1e-9);
    EXPECT_NEAR(series(true, 9).temporal_variance, 1.68517303467, 1e-10);

    const auto& bright = series(false, 4);  // the stacks: 8 frames each
    EXPECT_EQ(bright.images, 8);
    EXPECT_NEAR(bright.stack_mean, 1000.56567383, 1e-8);
    EXPECT_NEAR(bright.stack_temporal_variance, 244.603050595, 1e-8);
    EXPECT_NEAR(bright.spatial_variance_measured, 239.94163149, 1e-8);
    EXPECT_NEAR(bright.spatial_variance, 209.366250165, 1e-8);
    const auto& dark = series(true, 4);
    EXPECT_NEAR(dark.stack_temporal_variance, 1.66263834635, 1e-10);
    EXPECT_NEAR(dark.spatial_variance, 0.230543167444, 1e-10);
}

TEST_F(SmallDataset, FiguresArePinned) {
    emva::Figures f;
    std::string error;
    ASSERT_TRUE(emva::compute_figures(dataset, statistics, f, error)) << error;
    // The 8-image series at the fifth exposure are the stacks: no temporal step.
    ASSERT_EQ(f.steps.size(), 9u);
    EXPECT_EQ(f.saturation, 7u);  // the variance collapses at the last step, past the full well
    EXPECT_EQ(f.photon_transfer.first, 0u);
    EXPECT_EQ(f.photon_transfer.last, 4u);        // 70 % of saturation
    EXPECT_EQ(f.photon_transfer.intercept, 0.0);  // through the origin
    EXPECT_TRUE(f.linearity_fitted);
    EXPECT_EQ(f.linearity.first, 1u);  // 5 ... 95 %
    EXPECT_EQ(f.linearity.last, 6u);
    const struct {
        const char* name;
        double value;
        double pinned;
    } figures[] = {
        {"K", f.K, 0.250855},
        {"sigma_y.dark", f.sigma_y_dark, 1.26431},
        {"sigma_d", f.sigma_d, 4.90685},
        {"mu_e.sat", f.mu_e_sat, 7457.45},
        {"mu_e.min", f.mu_e_min, 5.56472},
        {"SNR_max", f.snr_max, 86.3566},
        {"DR", f.dynamic_range, 1340.13},
        {"LE", f.le, 0.0376034},
        {"LE_min", f.le_min, -0.0474461},
        {"LE_max", f.le_max, 0.0277606},
        {"dark_current", f.dark_current.value_or(NAN), 1822.49},
        {"dark_current_var", f.dark_current_var.value_or(NAN), 3389.58},
        {"DSNU1288", f.dsnu.value_or(NAN), 1.82321},
        {"DSNU1288.unfiltered", f.dsnu_unfiltered.value_or(NAN), 1.91405},
        {"PRNU1288", f.prnu.value_or(NAN), 1.48515},
        {"PRNU1288.unfiltered", f.prnu_unfiltered.value_or(NAN), 1.50568},
        {"R", f.R, 0.124901},
        {"QE", f.qe, 49.79},
        {"mu_p.sat", f.mu_p_sat, 14977.8},
        {"mu_p.min", f.mu_p_min, 11.1764},
    };
    for (const auto& figure : figures) {
        EXPECT_NEAR(figure.value, figure.pinned, std::fabs(figure.pinned) * 1e-5) << figure.name;
    }
    // mu_e.sat is eta mu_p.sat (release 4.0 section 2.4), not the signal over K.
    EXPECT_NEAR(f.mu_e_sat, f.R / f.K * f.mu_p_sat, 1e-9 * f.mu_e_sat);
    EXPECT_FALSE(f.placeholder_photons);
    EXPECT_FALSE(f.dark_is_limit);
    // The unfiltered spatial variance is the stack's own, as numpy gave it above.
    ASSERT_TRUE(f.spatial);
    EXPECT_NEAR(*f.spatial->bright_unfiltered.total, 209.366250165, 1e-6);
    EXPECT_NEAR(*f.spatial->dark_unfiltered.total, 0.230543167444, 1e-9);
}

TEST(EmvaDescriptor, RefusesWhatItCannotRead) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"v 3.0\nb 1000 10\ni a.png\n", "no 'n' line"},
        {"n 12 64 48\n", "no 'b' or 'd' series"},
        {"n 12 64 48\ni a.png\n", "line 2: an image before any 'b' or 'd' series"},
        {"n 17 64 48\n", "line 1: 'n' takes the bit depth (1 ... 16)"},
        {"n 12 64\n", "line 1: 'n' takes"},
        {"n 12 65535 65535\n", "line 1: images of more than 2^28 pixels are not read"},
        {"n 12 64 48\nb 1000\n", "line 2: 'b' takes the exposure time in ns and the photons"},
        {"n 12 64 48\nb -5 10\n", "line 2: 'b' takes"},
        {"n 12 64 48\nb 1000 nan\n", "line 2: 'b' takes"},
        {"n 12 64 48\nd 1000 10\n", "line 2: 'd' takes the exposure time in ns"},
        {"n 12 64 48\nd 1000\ni\n", "line 3: 'i' takes the image's path"},
        {"n 12 64 48\nx 1\n", "line 2: unknown entry 'x'"},
    };
    for (const auto& c : cases) {
        emva::Dataset dataset;
        std::string error;
        EXPECT_FALSE(emva::parse_descriptor(c.text, dataset, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
    }
    // A NUL, where the system would end an image's path: another file than the one named.
    using namespace std::string_view_literals;
    emva::Dataset dataset;
    std::string error;
    EXPECT_FALSE(emva::parse_descriptor("n 12 64 48\nd 1000\ni a.png\0b.png\n"sv, dataset, error));
    EXPECT_EQ(error, "line 3: holds a NUL byte");
}

TEST(EmvaDescriptor, WritesWhatItReadsWithShuttersAndPlaceholderNote) {
    emva::Dataset d;
    d.bits = 12;
    d.width = 640;
    d.height = 480;
    d.comments = {std::string(emva::PLACEHOLDER_PHOTONS_NOTE)};
    d.series = {
        {false, 1000, 1, {"b00_000.png", "b00_001.png"}, 0, 1, false, {}},
        {true, 1000, 0, {"d00_000.png", "d00_001.png"}, 0, 1, false, {}},
        {false, 1500.5, 1.5005, {"b01_000.png", "b01_001.png", "b01_002.png"}, 0, 7, false, {}}};
    const std::string text = emva::format_descriptor(d);
    EXPECT_TRUE(text.starts_with("v 3.0\n" + std::string(emva::PLACEHOLDER_PHOTONS_NOTE) +
                                 "\nn 12 640 480\nb 1000 1\n# shutter 1\ni b00_000.png\n"))
        << text;
    emva::Dataset back;
    std::string error;
    ASSERT_TRUE(emva::parse_descriptor(text, back, error)) << error;
    EXPECT_TRUE(back.placeholder_photons);
    ASSERT_EQ(back.series.size(), 3u);
    EXPECT_EQ(back.series[2].exposure_ns, 1500.5);
    EXPECT_EQ(back.series[2].photons, 1.5005);
    EXPECT_EQ(back.series[2].images.size(), 3u);
    EXPECT_TRUE(back.series[1].dark);
    std::vector<int> shutters;
    for (const emva::Series& series : back.series) shutters.push_back(series.shutter);
    EXPECT_EQ(shutters, (std::vector<int>{1, 1, 7}));
    // Windows line ends and separators are read as well.
    ASSERT_TRUE(emva::parse_descriptor("n 8 2 2\r\nd 5\r\ni sub\\a.png \r\n", back, error));
    EXPECT_EQ(back.series[0].images[0], "sub\\a.png");
    EXPECT_EQ(emva::image_path("top", back.series[0].images[0]),
              std::filesystem::path("top") / "sub" / "a.png");
}

TEST(GreyImage, ReadsEightBitPngAndTiffAsStoredAndRefusesOthers) {
    std::vector<std::uint16_t> png(64 * 48), tiff(64 * 48);
    std::string error;
    ASSERT_TRUE(
        read_grey_image((SMALL / "frames/grey8.png").string().c_str(), 64, 48, png.data(), error))
        << error;
    ASSERT_TRUE(
        read_grey_image((SMALL / "frames/grey8.tif").string().c_str(), 64, 48, tiff.data(), error))
        << error;
    EXPECT_EQ(png, tiff);
    long sum = 0;
    for (const auto v : png) sum += v;
    EXPECT_EQ(sum, 15596);  // numpy's sum of the same file
    EXPECT_EQ(png[0], 5);

    const struct {
        const char* file;
        int width;
        const char* error;
    } refused[] = {
        {"frames/rgb.png", 64, "is not an 8 or 16-bit greyscale PNG"},
        {"frames/grey8.png", 65, "is not of the dataset's width and height"},
        {"frames/grey8.tif", 63, "is not of the dataset's width and height"},
        {"frames/missing.png", 64, "cannot be opened"},
        {"EMVA1288_Data.txt", 64, "is neither PNG"},
        {"make_dataset.py", 64, "is neither PNG"},
    };
    for (const auto& r : refused) {
        std::vector<std::uint16_t> samples(std::size_t(r.width) * 48);
        EXPECT_FALSE(
            read_grey_image((SMALL / r.file).string().c_str(), r.width, 48, samples.data(), error))
            << r.file;
        EXPECT_NE(error.find(r.error), std::string::npos) << r.file << " gave: " << error;
    }
    // A truncated PNG is an error, not a crash.
    TempDir dir;
    const std::string whole = read_file(SMALL / "frames/b00_000.png");
    write_file(dir / "cut.png", whole.substr(0, whole.size() / 2));
    EXPECT_FALSE(read_grey_image((dir / "cut.png").string().c_str(), 64, 48, png.data(), error));
}

TEST(EmvaFigures, NeedDarkSeriesAndEnoughSteps) {
    emva::Dataset d;
    d.bits = 12;
    d.width = d.height = 1;
    std::vector<emva::SeriesStatistics> s(3);
    d.series = {{false, 1, 1, {}, 2, -1, false, {}},
                {false, 2, 2, {}, 3, -1, false, {}},
                {false, 3, 3, {}, 4, -1, false, {}}};
    emva::Figures f;
    std::string error;
    EXPECT_FALSE(emva::compute_figures(d, s, f, error));
    EXPECT_EQ(error, "the dataset has no dark series of two images");
    d.series[2] = {true, 3, 0, {}, 4, -1, false, {}};
    EXPECT_FALSE(emva::compute_figures(d, s, f, error));
    EXPECT_NE(error.find("line 2: no dark series has the exposure time 1 ns"), std::string::npos)
        << error;

    // Light that never reached the sensor: the bright series are as dark as the dark ones.
    d.series = {{false, 1, 1, {}, 1, -1, false, {}}, {true, 1, 0, {}, 2, -1, false, {}},
                {false, 2, 2, {}, 3, -1, false, {}}, {true, 2, 0, {}, 4, -1, false, {}},
                {false, 3, 3, {}, 5, -1, false, {}}, {true, 3, 0, {}, 6, -1, false, {}}};
    s.assign(6, emva::SeriesStatistics{});
    for (auto& series : s) {
        series.mean = 64;
        series.temporal_variance = 0.5;
    }
    EXPECT_FALSE(emva::compute_figures(d, s, f, error));
    EXPECT_EQ(error,
              "the bright series hold no more signal than the dark ones: no light reached the "
              "sensor");
}

}  // namespace

namespace {

// A sweep that ends before saturation: its figures of saturation are said to be lower bounds.
TEST(EmvaFigures, ASweepShortOfSaturationGivesLowerBounds) {
    emva::Dataset d;
    d.bits = 12;
    d.width = d.height = 1;
    std::vector<emva::SeriesStatistics> s;
    for (int k = 0; k < 5; ++k) {
        const double t = 1000.0 * (k + 1);
        d.series.push_back({false, t, 10.0 * (k + 1), {}, 2 * k + 1, -1, false, {}});
        d.series.push_back({true, t, 0.0, {}, 2 * k + 2, -1, false, {}});
        emva::SeriesStatistics bright, dark;
        bright.mean = 100 + 50.0 * (k + 1);  // K = 0.5: the variance grows by half the signal
        bright.temporal_variance = 1 + 25.0 * (k + 1);
        dark.mean = 100;
        dark.temporal_variance = 1;
        s.push_back(bright);
        s.push_back(dark);
    }
    emva::Figures f;
    std::string error;
    ASSERT_TRUE(emva::compute_figures(d, s, f, error)) << error;
    EXPECT_NEAR(f.K, 0.5, 1e-12);
    EXPECT_EQ(f.saturation, 4u);
    const std::string text = emva::figures_text(f);
    for (const char* figure : {"mu_e.sat", "SNR_max", "DR"}) {
        const auto line = text.substr(text.find(std::string(figure) + " "));
        EXPECT_NE(line.substr(0, line.find('\n')).find("(lower bound: the variance still grows"),
                  std::string::npos)
            << figure << ": " << text;
    }
    EXPECT_EQ(text.find("K              "), 0u);
    EXPECT_EQ(text.substr(0, text.find('\n')).find("lower bound"), std::string::npos);
}

}  // namespace

namespace {

// A dataset of synthetic statistics: a bright and a dark pair at each of `signals`, photons
// in proportion (10 per DN of signal unless `photons` says), dark at 100 DN.
struct Synthetic {
    emva::Dataset d;
    std::vector<emva::SeriesStatistics> s;
    void pair(bool dark, double t, double photons, double mean, double variance) {
        emva::Series series;
        series.dark = dark;
        series.exposure_ns = t;
        series.photons = photons;
        series.images = {"a.png", "b.png"};
        series.line = static_cast<int>(d.series.size()) + 1;
        d.series.push_back(series);
        emva::SeriesStatistics st;
        st.images = 2;
        st.mean = mean;
        st.temporal_variance = variance;
        s.push_back(st);
    }
};

Synthetic steps(const std::vector<double>& signals, double K, double intercept,
                double dark_variance = 1.0) {
    Synthetic x;
    x.d.bits = 12;
    x.d.width = x.d.height = 1;
    for (std::size_t k = 0; k < signals.size(); ++k) {
        const double t = 1000.0 * double(k + 1);
        x.pair(false, t, 10.0 * signals[k], 100 + signals[k],
               dark_variance + K * signals[k] + intercept);
        x.pair(true, t, 0, 100, dark_variance);
    }
    // Past saturation: the variance collapses.
    x.pair(false, 1e6, 10.0 * (signals.back() + 50), 100 + signals.back() + 50, dark_variance);
    x.pair(true, 1e6, 0, 100, dark_variance);
    return x;
}

// The standard's model has no intercept: K is the slope through the origin, sum(x y)/sum(x^2),
// over 0 ... 70 % of saturation, even when the points carry an offset.
TEST(EmvaFigures, KAndRAreFittedThroughTheOrigin) {
    const std::vector<double> signals = {50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    Synthetic x = steps(signals, 0.25, 6.0);
    emva::Figures f;
    std::string error;
    ASSERT_TRUE(emva::compute_figures(x.d, x.s, f, error)) << error;
    EXPECT_EQ(f.saturation, signals.size() - 1);
    double sxy = 0, sxx = 0;
    for (const double v : signals) {
        if (v > 0.7 * signals.back()) continue;
        sxy += v * (0.25 * v + 6.0);
        sxx += v * v;
    }
    EXPECT_NEAR(f.K, sxy / sxx, 1e-12);
    EXPECT_GT(f.K, 0.25);  // a line with an intercept would have given 0.25 exactly
    EXPECT_EQ(f.photon_transfer.intercept, 0.0);
    EXPECT_NEAR(f.R, 0.1, 1e-12);  // the signal is 0.1 DN per photon, through the origin
    EXPECT_EQ(f.sensitivity.intercept, 0.0);
}

// A stack (more than two images) is the spatial measurement, never a step: one labelled with
// a wrong photon count leaves K, R and the linearity alone, and is warned about.
TEST(EmvaFigures, AStackWithTheWrongPhotonCountIsNoStepAndIsWarnedAbout) {
    const std::vector<double> signals = {50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    Synthetic plain = steps(signals, 0.25, 0.0);
    emva::Figures expected;
    std::string error;
    ASSERT_TRUE(emva::compute_figures(plain.d, plain.s, expected, error)) << error;

    Synthetic x = plain;
    const int pixels = 32 * 32;
    x.d.width = x.d.height = 32;
    for (const bool dark : {false, true}) {
        emva::Series stack;
        stack.dark = dark;
        stack.exposure_ns = 5000;
        stack.photons = dark ? 0 : 947.92;  // the signal of 500 DN means 5000 photons
        stack.images.assign(4, "s.png");
        stack.line = 90 + dark;
        x.d.series.push_back(stack);
        emva::SeriesStatistics st;
        st.images = 4;
        st.mean = st.stack_mean = dark ? 100 : 600;
        st.temporal_variance = st.stack_temporal_variance = dark ? 1 : 126;
        st.pixel_sums.assign(pixels, 0);
        for (int p = 0; p < pixels; ++p)
            st.pixel_sums[p] =
                static_cast<std::uint32_t>(4 * (dark ? 100 : 600) + (p % 7) * (dark ? 4 : 12));
        x.s.push_back(st);
    }
    emva::Figures f;
    ASSERT_TRUE(emva::compute_figures(x.d, x.s, f, error)) << error;
    EXPECT_EQ(f.steps.size(), expected.steps.size());
    EXPECT_EQ(f.K, expected.K);
    EXPECT_EQ(f.R, expected.R);
    EXPECT_EQ(f.le_min, expected.le_min);
    EXPECT_EQ(f.le_max, expected.le_max);
    bool warned = false;
    for (const std::string& w : f.warnings)
        warned = warned || w.find("states 947.92 photons") != std::string::npos;
    EXPECT_TRUE(warned) << testing::PrintToString(f.warnings);
    EXPECT_TRUE(f.spatial);
    EXPECT_TRUE(f.prnu);
}

// A nonlinear response: the linearity line minimises the relative deviations (release 3.1
// equations 35 ... 37). Checked against the same fit written another way: ordinary least
// squares of 1 on (1/y, x/y), whose residuals are the relative ones.
TEST(EmvaFigures, LinearityFitsRelativeDeviationsOfANonlinearResponse) {
    Synthetic x;
    x.d.bits = 12;
    x.d.width = x.d.height = 1;
    std::vector<double> photons, signal;
    for (int k = 1; k <= 20; ++k) {
        const double p = 500.0 * k;
        const double y = 0.1 * p * (1 + 4e-6 * p);  // 4 % bent at the top
        photons.push_back(p);
        signal.push_back(y);
        x.pair(false, 1000.0 * k, p, 100 + y, 1 + 0.2 * y);
        x.pair(true, 1000.0 * k, 0, 100, 1);
    }
    x.pair(false, 1e6, 11000, 100 + 1100, 1);
    x.pair(true, 1e6, 0, 100, 1);
    emva::Figures f;
    std::string error;
    ASSERT_TRUE(emva::compute_figures(x.d, x.s, f, error)) << error;
    ASSERT_TRUE(f.linearity_fitted);
    // sum (1 - a0 u - a1 v)^2 with u = 1/y, v = x/y.
    double uu = 0, uv = 0, vv = 0, u1 = 0, v1 = 0;
    for (std::size_t k = f.linearity.first; k <= f.linearity.last; ++k) {
        const double u = 1 / signal[k], v = photons[k] / signal[k];
        uu += u * u, uv += u * v, vv += v * v, u1 += u, v1 += v;
    }
    const double det = uu * vv - uv * uv;
    const double a0 = (u1 * vv - v1 * uv) / det, a1 = (uu * v1 - uv * u1) / det;
    EXPECT_NEAR(f.linearity.intercept, a0, 1e-9 * std::fabs(a0) + 1e-9);
    EXPECT_NEAR(f.linearity.slope, a1, 1e-9 * a1);
    double low = INFINITY, high = -INFINITY;
    for (std::size_t k = f.linearity.first; k <= f.linearity.last; ++k) {
        const double line = a0 + a1 * photons[k];
        low = std::min(low, 100 * (signal[k] - line) / line);
        high = std::max(high, 100 * (signal[k] - line) / line);
    }
    EXPECT_NEAR(f.le_min, low, 1e-9);
    EXPECT_NEAR(f.le_max, high, 1e-9);
    EXPECT_NEAR(f.le, (high - low) / 2, 1e-9);
    EXPECT_LT(f.le_min, -0.1);  // the bend shows
    EXPECT_GT(f.le_max, 0.1);
}

// Below 0.24 DN^2 of dark variance every figure derived from it uses the floor, as a limit.
// Figures no camera can have are computed and warned about, each with what may be wrong; a
// plausible dataset gets none of these warnings.
TEST(EmvaFigures, ImplausibleFiguresAreWarnedAbout) {
    const std::vector<double> signals = {50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    const struct {
        const char* what;
        double photons_scale;   // on the bright series' photons
        double dark_dn_per_ns;  // added to every mean in proportion to the exposure
        const char* warning;
    } cases[] = {
        {"plausible", 1.0, 0.0, nullptr},
        {"too few photons", 0.01, 0.0, "the quantum efficiency comes out at 2000 %"},
        {"exposures in another unit", 1.0, 1e-3,
         "the dark current comes out at 2e+06 e-/s, more than any sensor's"},
        {"dark falling with the exposure", 1.0, -1e-5, "the dark current comes out negative"},
    };
    for (const auto& c : cases) {
        Synthetic x = steps(signals, 0.5, 0.0);
        for (std::size_t k = 0; k < x.d.series.size(); ++k) {
            x.d.series[k].photons *= c.photons_scale;
            x.s[k].mean += c.dark_dn_per_ns * x.d.series[k].exposure_ns;
        }
        emva::Figures f;
        std::string error;
        ASSERT_TRUE(emva::compute_figures(x.d, x.s, f, error)) << c.what << ": " << error;
        std::string all;
        for (const std::string& w : f.warnings) all += w + "\n";
        for (const char* w : {"quantum efficiency", "dark current"}) {
            if (c.warning == nullptr || std::string(c.warning).find(w) == std::string::npos) {
                EXPECT_EQ(all.find(w), std::string::npos) << c.what << ":\n" << all;
            }
        }
        if (c.warning != nullptr) {
            EXPECT_NE(all.find(c.warning), std::string::npos) << c.what << ":\n" << all;
        }
    }
}

TEST(EmvaFigures, TheDarkFloorReachesEveryFigureFromIt) {
    const std::vector<double> signals = {50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
    Synthetic x = steps(signals, 0.25, 0.0, 0.1);
    emva::Figures f;
    std::string error;
    ASSERT_TRUE(emva::compute_figures(x.d, x.s, f, error)) << error;
    EXPECT_TRUE(f.dark_is_limit);
    EXPECT_NEAR(f.sigma_y_dark, std::sqrt(0.1), 1e-12);
    EXPECT_NEAR(f.sigma_d, std::sqrt(0.24 - 1.0 / 12) / f.K, 1e-12);
    EXPECT_NEAR(f.mu_e_min, 0.5 + std::sqrt(0.25 + 0.24 / (f.K * f.K)), 1e-12);
    EXPECT_NEAR(f.dynamic_range, f.mu_e_sat / f.mu_e_min, 1e-9);
    const std::string text = emva::figures_text(f);
    for (const char* key : {"sigma_y.dark ", "sigma_d ", "mu_e.min ", "DR ", "mu_p.min "}) {
        const std::string line =
            text.substr(text.find(key), text.find('\n', text.find(key)) - text.find(key));
        EXPECT_NE(line.find("limit"), std::string::npos) << line;
    }
}

// A pattern of known column, row and pixel parts comes back from the stack's mean image, and
// the highpass filter takes out a gradient of the light without touching the pixel part.
TEST(EmvaSpatial, ColumnRowAndPixelPartsAndTheHighpass) {
    const int w = 200, h = 160, L = 16;
    std::vector<std::uint32_t> dark(std::size_t(w) * h), bright(dark.size());
    std::uint32_t seed = 12345;
    auto noise = [&seed] {  // uniform -0.5 ... 0.5
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / double(1 << 24) - 0.5;
    };
    std::vector<double> column(w), row(h);
    for (double& c : column) c = 4 * noise();
    for (double& r : row) r = 2 * noise();
    for (int m = 0; m < h; ++m) {
        for (int n = 0; n < w; ++n) {
            const double pixel = 8 * noise();
            const double d = 100 + column[n] + row[m] + pixel;
            dark[std::size_t(m) * w + n] = static_cast<std::uint32_t>(std::lround(L * d * 64));
            const double gradient = 0.5 * n + 0.3 * m;  // uneven light
            bright[std::size_t(m) * w + n] =
                static_cast<std::uint32_t>(std::lround(L * (d + 1000 + gradient) * 64));
        }
    }
    // Sums of L images at 64 x the values: no residual temporal noise to speak of.
    const emva::Spatial s =
        emva::spatial_analysis(dark.data(), L, 0.0, bright.data(), L, 0.0, w, h);
    auto variance = [](const std::vector<double>& v) {
        double mean = 0, sq = 0;
        for (const double x : v) mean += x;
        mean /= v.size();
        for (const double x : v) sq += (x - mean) * (x - mean);
        return sq / v.size();
    };
    const double scale = 64.0 * 64.0;
    ASSERT_TRUE(s.dark_unfiltered.column && s.dark_unfiltered.row && s.dark_unfiltered.pixel);
    EXPECT_NEAR(*s.dark_unfiltered.column / scale, variance(column), 0.03 * variance(column));
    EXPECT_NEAR(*s.dark_unfiltered.row / scale, variance(row), 0.05 * variance(row));
    EXPECT_NEAR(*s.dark_unfiltered.pixel / scale, 64.0 / 12, 0.02 * 64.0 / 12);
    // The filter keeps a white pixel part (its gain corrected) ...
    ASSERT_TRUE(s.highpass && s.dark.pixel && s.bright.total);
    EXPECT_EQ(s.columns, w - 18);
    EXPECT_NEAR(*s.dark.pixel / scale, 64.0 / 12, 0.03 * 64.0 / 12);
    // ... and removes the gradient that the unfiltered bright variance is full of.
    EXPECT_GT(*s.bright_unfiltered.total - *s.dark_unfiltered.total, 100 * scale);
    EXPECT_NEAR(*s.bright.total, *s.dark.total, 0.01 * *s.dark.total);
    // Histograms hold every pixel; the spectrogram runs 0 ... 0.5 cycles per pixel.
    double counted = 0;
    for (const double c : s.dsnu_histogram.count) counted += c;
    EXPECT_EQ(counted, double(s.columns) * s.rows);
    EXPECT_NEAR(s.dsnu_histogram.at_least.front(), 100.0, 1e-9);
    EXPECT_EQ(s.dsnu_spectrogram.frequency_h.back(), 0.5);
    EXPECT_EQ(s.dsnu_spectrogram.frequency_v.size(), std::size_t(h / 2 + 1));
    ASSERT_EQ(s.dark_defects.size(), 3u);
    EXPECT_GE(s.dark_defects[0].pixels, s.dark_defects[1].pixels);
}

// A spectrogram finds a column pattern's frequency, for a width that is no power of two.
TEST(EmvaSpatial, SpectrogramFindsAPeriodicColumnPattern) {
    const int w = 150, h = 40, L = 1;
    std::vector<std::uint32_t> dark(std::size_t(w) * h);
    for (int m = 0; m < h; ++m)
        for (int n = 0; n < w; ++n)
            dark[std::size_t(m) * w + n] = static_cast<std::uint32_t>(
                std::lround(1000 + 100 * std::cos(2 * 3.14159265358979323846 * n / 10.0)));
    const emva::Spatial s = emva::spatial_analysis(dark.data(), L, 0.0, nullptr, 0, 0.0, w, h);
    const auto& a = s.dsnu_spectrogram.amplitude_h;
    const auto peak = std::max_element(a.begin(), a.end()) - a.begin();
    EXPECT_NEAR(s.dsnu_spectrogram.frequency_h[peak], 0.1, 1e-12);
    // Parseval: the horizontal power adds up to the image's variance.
    double power = 0;
    for (std::size_t v = 0; v < a.size(); ++v) {
        const double weight = (v == 0 || 2 * v == std::size_t(w)) ? 1 : 2;
        power += weight * a[v] * a[v];
    }
    EXPECT_NEAR(power / w, s.dark_unfiltered.measured, 0.01 * s.dark_unfiltered.measured);
}

TEST(EmvaDescriptor, ReadsDecimalCommasDarkCurrentSeriesAndCameraLines) {
    const std::string text =
        "# header comment\nv 4.0\nl vendor ACME Vision\nl gain 6 dB\nn 12 64 48\n"
        "b 1000 4,8\ni a.png\ni b.png\n# after a series\nl temperature 25 C\n"
        "d 1000\ni c.png\ni d.png\ndc 1e9\ni e.png\ni f.png\n";
    emva::Dataset d;
    std::string error;
    ASSERT_TRUE(emva::parse_descriptor(text, d, error)) << error;
    EXPECT_TRUE(d.decimal_commas);
    EXPECT_EQ(d.series[0].photons, 4.8);
    ASSERT_EQ(d.series.size(), 3u);
    EXPECT_TRUE(d.series[2].dark && d.series[2].dark_current);
    EXPECT_EQ(d.series[2].exposure_ns, 1e9);
    ASSERT_EQ(d.labels.size(), 3u);
    EXPECT_EQ(d.labels[0].name, "vendor");
    EXPECT_EQ(d.labels[0].value, "ACME Vision");
    EXPECT_EQ(d.labels[2].value, "25 C");
    // Every line the dataset does not own comes back when it is written again.
    const std::string again = emva::format_descriptor(d);
    for (const char* line : {"# header comment\n", "l vendor ACME Vision\n", "l gain 6 dB\n",
                             "# after a series\n", "l temperature 25 C\n", "dc 1000000000\n"}) {
        EXPECT_NE(again.find(line), std::string::npos) << line << " in\n" << again;
    }
    emva::Dataset back;
    ASSERT_TRUE(emva::parse_descriptor(again, back, error)) << error;
    EXPECT_EQ(back.labels.size(), 3u);
    EXPECT_EQ(emva::format_descriptor(back), again);

    // A comma that is no decimal separator is named.
    EXPECT_FALSE(emva::parse_descriptor("n 12 64 48\nb 1,000.5 3\n", d, error));
    EXPECT_NE(error.find("'1,000.5': a comma is read only as the one decimal separator"),
              std::string::npos)
        << error;
}

TEST(GreyImage, ReadsTheSignificantBitsOfAPng) {
    TempDir dir;
    // A 2 x 1 16-bit PNG with an sBIT chunk of 12 bits, made by libpng's own rules by hand:
    // the samples are 0x1230 and 0xFFF0.
    const std::string path = (dir / "sbit.png").string();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, 2, 1, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color_8 bits{};
    bits.gray = 12;
    png_set_sBIT(png, info, &bits);
    png_write_info(png, info);
    std::uint8_t row[4] = {0x12, 0x30, 0xFF, 0xF0};
    png_write_row(png, row);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    std::vector<std::uint16_t> samples;
    GreyImageInfo read;
    std::string error;
    ASSERT_TRUE(read_grey_image(path.c_str(), 2, 1, samples, read, error)) << error;
    EXPECT_EQ(read.stored_bits, 16);
    EXPECT_EQ(read.significant_bits, 12);
    EXPECT_EQ(samples, (std::vector<std::uint16_t>{0x1230, 0xFFF0}));
    // No buffer for an image of another size.
    samples.clear();
    EXPECT_FALSE(read_grey_image(path.c_str(), 64000, 64000, samples, read, error));
    EXPECT_TRUE(samples.empty());
}

}  // namespace
