// The EMVA 1288 dataset reader and analysis, on a small committed dataset made with numpy
// (data/emva1288_small/make_dataset.py): 16-bit PNG and TIFF frames named with Windows
// separators. Per-series statistics are checked against numpy's, computed from the same
// files read with PIL and tifffile; the figures are pinned.
#include <gtest/gtest.h>

#include <cmath>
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
    ASSERT_EQ(f.steps.size(), 10u);
    EXPECT_EQ(f.saturation, 8u);  // the variance collapses at the last step, past the full well
    EXPECT_EQ(f.photon_transfer.first, 0u);
    EXPECT_EQ(f.photon_transfer.last, 5u);  // 70 % of saturation
    EXPECT_TRUE(f.linearity_fitted);
    EXPECT_EQ(f.linearity.first, 1u);  // 5 ... 95 %
    EXPECT_EQ(f.linearity.last, 7u);
    const struct {
        const char* name;
        double value;
        double pinned;
    } figures[] = {
        {"K", f.K, 0.256054},
        {"sigma_y.dark", f.sigma_y_dark, 1.26431},
        {"sigma_d", f.sigma_d, 4.80722},
        {"mu_e.sat", f.mu_e_sat, 7307.57},
        {"mu_e.min", f.mu_e_min, 5.4629},
        {"SNR_max", f.snr_max, 85.4843},
        {"DR", f.dynamic_range, 1337.67},
        {"LE_min", f.le_min, -0.0233515},
        {"LE_max", f.le_max, 0.0993687},
        {"dark_current", f.dark_current.value_or(NAN), 1783.23},
        {"DSNU1288", f.dsnu.value_or(NAN), 1.87518},
        {"PRNU1288", f.prnu.value_or(NAN), 1.50568},
        {"R", f.R, 0.124907},
        {"QE", f.qe, 48.7815},
        {"mu_p.sat", f.mu_p_sat, 14977.8},
        {"mu_p.min", f.mu_p_min, 11.1987},
    };
    for (const auto& figure : figures) {
        EXPECT_NEAR(figure.value, figure.pinned, std::fabs(figure.pinned) * 1e-5) << figure.name;
    }
    EXPECT_FALSE(f.placeholder_photons);
    EXPECT_FALSE(f.dark_is_limit);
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
}

TEST(EmvaDescriptor, WritesWhatItReadsWithShuttersAndPlaceholderNote) {
    emva::Dataset d;
    d.bits = 12;
    d.width = 640;
    d.height = 480;
    d.comments = {std::string(emva::PLACEHOLDER_PHOTONS_NOTE)};
    d.series = {{false, 1000, 1, {"b00_000.png", "b00_001.png"}, 0, 1, false, {}},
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
    d.series = {{false, 1, 1, {}, 2, -1, false, {}}, {false, 2, 2, {}, 3, -1, false, {}}, {false, 3, 3, {}, 4, -1, false, {}}};
    emva::Figures f;
    std::string error;
    EXPECT_FALSE(emva::compute_figures(d, s, f, error));
    EXPECT_EQ(error, "the dataset has no dark series");
    d.series[2] = {true, 3, 0, {}, 4, -1, false, {}};
    EXPECT_FALSE(emva::compute_figures(d, s, f, error));
    EXPECT_NE(error.find("line 2: no dark series has the exposure time 1 ns"), std::string::npos)
        << error;

    // Light that never reached the sensor: the bright series are as dark as the dark ones.
    d.series = {{false, 1, 1, {}, 1, -1, false, {}}, {true, 1, 0, {}, 2, -1, false, {}},  {false, 2, 2, {}, 3, -1, false, {}},
                {true, 2, 0, {}, 4, -1, false, {}},  {false, 3, 3, {}, 5, -1, false, {}}, {true, 3, 0, {}, 6, -1, false, {}}};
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
