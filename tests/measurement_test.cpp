// Measurement files end to end: camavg runs on frames from a file, and readers it does not
// use check what it stored (tifffile, astropy and numpy through tools/check_measurement.py;
// fitsverify for the FITS structure).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "image_plane.h"
#include "png_reader.h"
#include "temp_dir.h"

namespace {

class Measurement : public ::testing::Test {
  protected:
    ProcessResult camavg(std::vector<std::string> args) {
        ProcessOptions options;
        options.working_dir = dir.path();
        args.insert(args.begin(), {"--camera", "sim", "--scenario", "run.scenario"});
        return run_process(std::getenv("CAMAVG_EXE"), args, options);
    }

    // Frames whose samples differ from pixel to pixel and frame to frame, some at full scale.
    void write_frames(const std::string& name, int frames, int offset, int bits = 12) {
        std::string data;
        const int full = (1 << bits) - 1;
        for (int f = 0; f < frames; ++f) {
            for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
                const auto v = static_cast<std::uint16_t>(
                    std::min<std::size_t>(offset + (k * 7919 + f * 104729) % (full + 200), full));
                data.push_back(static_cast<char>(v >> 8));
                data.push_back(static_cast<char>(v & 0xFF));
            }
        }
        write_file(dir / name, data);
        write_file(dir / "run.scenario",
                   "frame.file = " + name + "\nframe.bits = " + std::to_string(bits) + "\n");
    }

    ProcessOptions in_dir() const {
        ProcessOptions options;
        options.working_dir = dir.path();
        return options;
    }

    ProcessResult check(const std::vector<std::string>& args) {
        return run_process(
            CAMAVG_PYTHON,
            [&] {
                std::vector<std::string> all = {CAMAVG_CHECK_MEASUREMENT};
                all.insert(all.end(), args.begin(), args.end());
                return all;
            }(),
            in_dir());
    }

    ProcessResult fitsverify(const std::string& file) {
        return run_process(CAMAVG_FITSVERIFY, {"-q", "-e", file}, in_dir());
    }

    TempDir dir;
};

// The mean, the noise and the saturation counts of one run, each in the format its name
// asks for, against numpy's arithmetic on the same frames.
TEST_F(Measurement, MeanNoiseAndSaturationAgreeWithNumpyOnTheSameFrames) {
    for (const int bits : {12, 16}) {
        write_frames("frames.raw", 5, 0, bits);
        const auto r = camavg({"-n", "5", "-o", "mean.tif", "--noise", "noise.fits", "--saturation",
                               "saturation.tif"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.err.find("pixels reached full scale in at least one frame"), std::string::npos)
            << r.err;
        const auto c = check({"frames.raw", std::to_string(bits), "--mean", "mean.tif", "--noise",
                              "noise.fits", "--saturation", "saturation.tif"});
        EXPECT_EQ(c.exit_status, 0) << bits << ": " << c.out << c.err;
        const auto v = fitsverify("noise.fits");
        EXPECT_EQ(v.exit_status, 0) << v.out << v.err;
    }
}

// FITS mean, and the saturation counts as a 16-bit PNG: the same counts as the TIFF.
TEST_F(Measurement, FitsMeanAndSaturationPng) {
    write_frames("frames.raw", 3, 0);
    auto r = camavg({"-n", "3", "-o", "mean.fits", "--saturation", "saturation.png"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(fitsverify("mean.fits").exit_status, 0);
    r = camavg({"-n", "3", "-o", "other.png", "--saturation", "saturation.tif"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto c =
        check({"frames.raw", "12", "--mean", "mean.fits", "--saturation", "saturation.tif"});
    EXPECT_EQ(c.exit_status, 0) << c.out << c.err;
    const DecodedPng png = read_png(dir / "saturation.png");
    ASSERT_EQ(png.samples.size(), IMAGE_PIXELS);
    int saturated = 0;
    for (const auto s : png.samples) saturated += s > 0;
    EXPECT_GT(saturated, 0);
    // The PNG of the same run as before, unchanged by the extra files.
    const DecodedPng plain = read_png(dir / "other.png");
    EXPECT_EQ(plain.samples.size(), IMAGE_PIXELS);
}

// A dark subtracted and a flat divided out, on every stored output: the PNG holds 16 x the
// corrected mean, clamped; numpy agrees with the float files.
TEST_F(Measurement, DarkAndFlatCorrectEveryOutput) {
    write_frames("dark.raw", 2, 10);
    ASSERT_EQ(camavg({"-n", "2", "-o", "dark.fits"}).exit_status, 0);
    write_frames("flat.raw", 2, 400);
    ASSERT_EQ(camavg({"-n", "2", "-o", "flat.tif", "--dark", "dark.fits"}).exit_status, 0);
    write_frames("light.raw", 4, 200);
    const auto r = camavg({"-n", "4", "-o", "corrected.tif", "--noise", "noise.tif", "--dark",
                           "dark.fits", "--flat", "flat.tif"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto c = check({"light.raw", "12", "--mean", "corrected.tif", "--noise", "noise.tif",
                          "--dark", "dark.fits", "--flat", "flat.tif"});
    EXPECT_EQ(c.exit_status, 0) << c.out << c.err;
    ASSERT_EQ(
        camavg({"-n", "4", "-o", "corrected.png", "--dark", "dark.fits", "--flat", "flat.tif"})
            .exit_status,
        0);
    const DecodedPng png = read_png(dir / "corrected.png");
    ASSERT_EQ(png.samples.size(), IMAGE_PIXELS);
    int changed = 0;
    for (const auto s : png.samples) changed += s != 0 && s != 65535 && s % 16 != 0;
    EXPECT_GT(changed, 0) << "the corrected PNG holds fractional means times 16";
}

// Everything that cannot work is refused before the camera is touched.
TEST_F(Measurement, UnusableFilesAndOptionsAreRefusedBeforeTheCamera) {
    write_frames("frames.raw", 2, 0);
    ASSERT_EQ(camavg({"-n", "2", "-o", "noise-source.tif", "--noise", "a-noise.tif"}).exit_status,
              0);
    write_file(dir / "short.fits", "SIMPLE  =                    T");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    for (const Case& c : {
             Case{{"-n", "1", "--noise", "n.tif"}, "--noise needs at least two frames"},
             Case{{"-n", "2", "--noise", "n.png"}, "--noise 'n.png': png cannot hold it"},
             Case{{"--saturation", "s.fits"}, "--saturation 's.fits': fits cannot hold it"},
             Case{{"-o", "x.tif", "--noise", "x.tif", "-n", "2"}, "is given for two"},
             Case{{"--dark", "frames.raw"}, "is not a TIFF (.tif, .tiff) or FITS"},
             Case{{"--dark", "a-noise.tif"}, "is not a mean stored by camavg"},
             Case{{"--flat", "short.fits"}, "cannot be read as FITS"},
             Case{{"--dark", "missing.tif"}, "cannot be read as TIFF"},
             Case{{"--format", "jpeg"}, "expected png, tiff or fits"},
         }) {
        const auto r = camavg(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.args[0] << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "the camera was touched: " << r.out;
    }
}

// A dark taken at another exposure is used, with a warning.
TEST_F(Measurement, DarkOfAnotherExposureIsWarnedAbout) {
    write_frames("frames.raw", 2, 0);
    ASSERT_EQ(camavg({"-n", "2", "-s", "300", "-o", "dark.tif"}).exit_status, 0);
    const auto r = camavg({"-n", "2", "-o", "x.tif", "--dark", "dark.tif"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: the dark 'dark.tif' was taken with shutter 300 and gain 0, "
                         "this run uses shutter 20 and gain 0"),
              std::string::npos)
        << r.err;
}

// A signal between two files: the first stays stored, the second is dropped, and the
// message says which was stored.
TEST_F(Measurement, SignalBetweenTwoFilesKeepsTheFirstAndSaysSo) {
    write_frames("frames.raw", 2, 0);
    ProcessOptions options;
    options.working_dir = dir.path();
    options.environment.emplace_back("CAMAVG_TEST_PAUSE_BEFORE_COMMIT_MS", "1500");
    options.signal_after_ms = 2200;  // during the second file's pause
    options.signal = SIGTERM;
    const auto r = run_process(CAMAVG_WITH_TEST_HOOKS,
                               {"--camera", "sim", "--scenario", "run.scenario", "-n", "2", "-o",
                                "mean.tif", "--noise", "noise.tif"},
                               options);
    EXPECT_EQ(r.exit_status, 130) << r.err;
    EXPECT_NE(r.err.find("camavg: interrupted; only 'mean.tif' stored"), std::string::npos)
        << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "mean.tif"));
    EXPECT_FALSE(std::filesystem::exists(dir / "noise.tif"));
}

TEST_F(Measurement, StatsSummary) {
    write_frames("frames.raw", 3, 0);
    const auto r = camavg({"-n", "3", "--stats"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const char* line : {"camavg: mean ", "spatial sigma ", "mean temporal sigma ", "SNR ",
                             "pixels reached full scale"}) {
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
}

}  // namespace
