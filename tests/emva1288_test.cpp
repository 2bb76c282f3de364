// camavg emva1288 end to end: the simulated camera's uniform scene is captured as an EMVA 1288
// dataset, light and dark, and the analysis must give back the parameters the scene was
// made with.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace {

class Emva1288 : public ::testing::Test {
  protected:
    ProcessResult camavg(std::vector<std::string> args, const ProcessOptions& extra = {}) {
        ProcessOptions options = extra;
        options.working_dir = dir.path();
        args.insert(args.begin(), "emva1288");
        return run_process(std::getenv("CAMAVG_EXE"), args, options);
    }
    ProcessResult capture(const std::string& scene, std::vector<std::string> args,
                          const ProcessOptions& extra = {}) {
        write_file(dir / "scene.scenario", scene);
        args.insert(args.begin(),
                    {"capture", "data", "--camera", "sim", "--scenario", "scene.scenario"});
        return camavg(args, extra);
    }
    // The figures an analysis printed, by their names.
    static std::map<std::string, double> figures(const std::string& out) {
        std::map<std::string, double> values;
        std::istringstream lines(out);
        for (std::string name, value; lines >> name >> value;) {
            values[name] = std::strtod(value.c_str(), nullptr);
            lines.ignore(1 << 20, '\n');
        }
        return values;
    }
    TempDir dir;
};

// The saturation capacity EMVA 1288 defines for the scene: the mean signal in electrons where
// the temporal variance peaks. The well clips each pixel's electrons, X ~ N(m g, m g) for a
// pixel of photo-response g (spread PRNU around 1), at the full well c; the clipped normal's
// moments are known in closed form. Read noise and quantisation add a constant variance and
// do not move the peak.
double saturation_capacity(double full_well, double prnu) {
    const auto Phi = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
    const auto phi = [](double x) { return std::exp(-x * x / 2) / std::sqrt(2 * M_PI); };
    std::vector<double> gains;
    for (int k = 0; k < 2000; ++k) {  // the gains' quantiles, Gaussian
        const double p = (k + 0.5) / 2000.0;
        double lo = -10, hi = 10;
        for (int i = 0; i < 60; ++i) ((Phi((lo + hi) / 2) < p) ? lo : hi) = (lo + hi) / 2;
        gains.push_back(1 + prnu * (lo + hi) / 2);
    }
    double best_variance = 0, best_mean = 0;
    for (double m = 0.85 * full_well; m <= 1.02 * full_well; m += full_well * 1e-4) {
        double mean = 0, variance = 0;
        for (const double g : gains) {
            const double mu = m * g, s = std::sqrt(mu), c = full_well, a = (c - mu) / s;
            const double e1 = mu * Phi(a) - s * phi(a) + c * (1 - Phi(a));
            const double e2 =
                (mu * mu + s * s) * Phi(a) - s * (mu + c) * phi(a) + c * c * (1 - Phi(a));
            mean += e1;
            variance += e2 - e1 * e1;
        }
        if (variance > best_variance) {
            best_variance = variance;
            best_mean = mean / static_cast<double>(gains.size());
        }
    }
    return best_mean;
}

// Scene: the simulated camera's defaults (QE 0.6, 20 photons/us, K 0.1 DN/e-, read noise 6 e-,
// full well 20000 e-, DSNU 3 e-, PRNU 1 %) with a dark current large enough to measure.
// 45 steps from 1 us to 1.75 ms put one step every 2.4 % of the full well, so that the
// sampled variance peak lies within 3 % of the true one. The figures' own noise is far
// smaller: each pair variance averages 307200 pixels (relative error sqrt(2/N) = 0.26 %),
// and K comes from a fit of about 30 such points.
TEST_F(Emva1288, AnalysisRecoversTheSimulatedTruth) {
#ifdef CAMAVG_SANITIZED_BUILD
    GTEST_SKIP() << "about 200 simulated frames: too slow under the sanitizers, and a check of "
                    "numbers, not of memory";
#endif
    const std::string scene = "scene = uniform\nscene.dark_current = 5000\n";
    auto r = capture(
        scene, {"--shutter", "1:625", "--steps", "45", "--stack", "10", "--photons-per-us", "20"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = capture(scene + "scene.light = off\n", {"--dark"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = camavg({"analyse", "data", "--no-plots"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto f = figures(r.out);

    const double K = 0.1;
    EXPECT_NEAR(f["K"], K, 0.02 * K) << r.out;
    EXPECT_NEAR(f["sigma_d"], 6.0, 0.05 * 6.0) << r.out;
    const double saturation = saturation_capacity(20000, 0.01);
    EXPECT_GT(saturation, 0.95 * 20000);  // a few percent below the well, where pixels clip
    EXPECT_LT(saturation, 0.99 * 20000);
    EXPECT_NEAR(f["mu_e.sat"], saturation, 0.03 * saturation) << r.out;
    EXPECT_NEAR(f["PRNU1288"], 1.0, 0.10) << r.out;
    EXPECT_NEAR(f["DSNU1288"], 3.0, 0.05 * 3.0) << r.out;
    EXPECT_NEAR(f["dark_current"], 5000, 0.05 * 5000) << r.out;
    EXPECT_NEAR(f["QE"], 60, 0.02 * 60) << r.out;
    EXPECT_NEAR(f["SNR_max"], std::sqrt(f["mu_e.sat"]), 1e-3 * f["SNR_max"]);
}

// A short dataset, in every build: what the folder holds, the report and its plots.
TEST_F(Emva1288, CaptureWritesADatasetThatAnalyseReports) {
    ProcessOptions traced;
    traced.environment = {{"CAMAVG_TRACE", (dir / "capture.trace").string()}};
    auto r = capture("scene = uniform\n", {"--shutter", "1:650", "--steps", "5", "--stack", "3"},
                     traced);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Each series sets its exposure, then starts, takes its frames and stops.
    std::string calls;
    bool set_up = false;  // setup's own exposure comes first
    for (const std::string& line : read_trace(dir / "capture.trace")) {
        if (line.starts_with("shutter.set_value(") && std::exchange(set_up, true))
            calls += line.substr(18, line.find(',') - 18) + " ";
        if (line.starts_with("camera.acquire_image")) calls += "f";
        if (line.starts_with("camera.stop_acquisition")) calls += " ";
    }
    EXPECT_EQ(calls, "1 ff 500 ff 550 ff 600 ff 650 ff 550 f ") << read_file(dir / "capture.trace");
    EXPECT_NE(r.out.find("stack: 3 frames at step 3 (shutter 550), saturation at step 4\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("simulated camera: this dataset is not a measurement"), std::string::npos);
    r = capture("scene = uniform\nscene.light = off\n", {"--dark"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string descriptor = read_file(dir / "data/EMVA1288_Data.txt");
    EXPECT_TRUE(descriptor.starts_with(
        "v 3.0\n# photons: placeholders proportional to the exposure time, the light was not "
        "calibrated\nl vendor camavg\nl model simulated camera\nl serial 0\nl camera sim\n"
        "l gain 0 dB\nl bits 12\nn 12 640 480\nb 1000 1\n# shutter 1\ni b00_000.png\n"
        "i b00_001.png\n"
        "d 1000\n# shutter 1\ni d00_000.png\ni d00_001.png\nb 500000 500\n# shutter 500\n"))
        << descriptor;
    // The stack is a series of its own after the steps, beginning with its step's pair, and
    // the dark run takes a dark stack for it.
    EXPECT_NE(descriptor.find("i b02_000.png\ni b02_001.png\nd 1000000\n# shutter 550\n"
                              "i d02_000.png\ni d02_001.png\nb 1500000"),
              std::string::npos)
        << descriptor;
    EXPECT_NE(descriptor.find("b 1000000 1000\n# shutter 550\ni b02_000.png\ni b02_001.png\n"
                              "i b02_002.png\nd 1000000\n# shutter 550\ni d05_000.png\n"
                              "i d05_001.png\ni d05_002.png\n"),
              std::string::npos)
        << descriptor;

    r = camavg({"analyse", "data"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("(photons are placeholders: meaningless)"), std::string::npos);
    const std::string report = read_file(dir / "data/report.md");
    EXPECT_NE(report.find("**The photon counts of this dataset are placeholders**"),
              std::string::npos);
    EXPECT_NE(report.find("| overall system gain | K | "), std::string::npos) << report;
    // The camera's read-backs make the report's camera section.
    EXPECT_NE(report.find("| vendor | camavg |\n| model | simulated camera |"), std::string::npos)
        << report;
    for (const char* plot :
         {"photon_transfer", "sensitivity", "snr", "linearity", "dark_current", "dark_variance",
          "spectrogram_dsnu", "spectrogram_prnu", "histogram_dsnu", "histogram_prnu_accumulated"}) {
        const std::string png = read_file(dir / "data" / (std::string(plot) + ".png"));
        EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << plot;
        EXPECT_NE(report.find(std::string("(") + plot + ".png)"), std::string::npos) << plot;
    }
}

TEST_F(Emva1288, RefusesBadCommandLinesAndFoldersBeforeTheCamera) {
    std::filesystem::create_directory(dir / "taken");
    write_file(dir / "taken/EMVA1288_Data.txt", "v 3.0\nn 12 640 480\nb 1000 1\ni a.png\n");
    // A name the dark series would take, planted beforehand: it could lead anywhere.
    std::filesystem::create_directory(dir / "planted");
    write_file(dir / "planted/EMVA1288_Data.txt",
               "v 3.0\nn 12 640 480\nb 1000 1\ni a.png\ni b.png\n");
    std::filesystem::create_symlink("../elsewhere.png", dir / "planted/d00_001.png");
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "capture or analyse?"},
        {{"calibrate", "x"}, "unknown subcommand 'calibrate'"},
        {{"capture"}, "capture needs the dataset's folder"},
        {{"capture", "x", "--shutter", "5"}, "--shutter needs FROM:TO"},
        {{"capture", "x", "--shutter", "600:500"}, "--shutter FROM:TO needs FROM < TO"},
        {{"capture", "x", "--shutter", "1:4000"},
         "--shutter needs FROM:TO, two register values 0 ... 3323"},
        {{"capture", "x", "--exposure", "10:20"}, "expected a time above 0 with its unit"},
        {{"capture", "x", "--exposure", "2ms:1ms"}, "--exposure FROM:TO needs FROM < TO"},
        {{"capture", "x", "--exposure", "1us:2ms", "--shutter", "1:650"},
         "either as shutter registers (--shutter) or as times (--exposure), not both"},
        {{"capture", "x", "--shutter", "1:2"}, "gives fewer than three distinct exposure times"},
        {{"capture", "x", "--steps", "2"}, "--steps needs a whole number from 3 to 1000"},
        {{"capture", "x", "--stack", "2"}, "--stack needs a whole number from 3 to 65536"},
        {{"capture", "x", "--photons-per-us", "-1"}, "--photons-per-us needs a number above 0"},
        {{"capture", "x", "--no-plots"}, "unknown option '--no-plots' for capture"},
        {{"capture", "taken"}, "is not empty: a new dataset needs a new or empty folder"},
        {{"capture", "x", "--dark"}, "(take the bright series first, without --dark)"},
        {{"capture", "planted", "--dark"}, "d00_001.png' is in the way of the dark series"},
        {{"analyse", "x", "--threads", "0"}, "--threads needs a whole number from 1 to 1024"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        if (!args.empty() && args[0] == "capture") args.insert(args.end(), {"--camera", "sim"});
        const auto r = camavg(args);
        EXPECT_EQ(r.exit_status, 2) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << "gave: " << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "x")) << c.error;
    }
}

TEST_F(Emva1288, AnalyseNamesWhatItCannotRead) {
    std::filesystem::create_directory(dir / "d");
    write_file(dir / "d/EMVA1288_Data.txt",
               "v 3.0\nn 12 640 480\nb 1000 1\ni a.png\ni b.png\nd 1000\ni a.png\ni b.png\n");
    auto r = camavg({"analyse", "d"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("a.png' cannot be opened"), std::string::npos) << r.err;
    r = camavg({"analyse", "nowhere"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("cannot read 'nowhere'"), std::string::npos) << r.err;
    // A FIFO named as an image is refused at once, not waited on.
    ASSERT_EQ(::mkfifo((dir / "d/a.png").c_str(), 0600), 0);
    r = camavg({"analyse", "d"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("a.png' is not a regular file"), std::string::npos) << r.err;
}

// The sweep in exposure times: by default from the camera's shortest exposure (10 us here,
// where a sweep from 1 us would be refused at once) to 2 ms, or as given, with units.
TEST_F(Emva1288, SweepsInExposureTimesFromTheCamerasShortest) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> exposures_ns;
    };
    for (const Case& c : {
             Case{{}, {"10000", "1005000", "2000000"}},
             Case{{"--exposure", "100us:1ms"}, {"100000", "550000", "1000000"}},
         }) {
        std::filesystem::remove_all(dir / "data");
        std::vector<std::string> args = {"--steps", "3", "--stack", "3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = capture("scene = uniform\nexposure.min_us = 10\n", args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        std::vector<std::string> exposures;  // of the steps; the stack repeats one of them
        for (const std::string& line : read_lines(dir / "data/EMVA1288_Data.txt")) {
            if (!line.starts_with("b ")) continue;
            const std::string exposure = line.substr(2, line.find(' ', 2) - 2);
            if (std::find(exposures.begin(), exposures.end(), exposure) == exposures.end()) {
                exposures.push_back(exposure);
            }
        }
        EXPECT_EQ(exposures, c.exposures_ns) << r.out;
        EXPECT_NE(r.out.find("step 1/3: exposure "), std::string::npos) << r.out;
    }
}

// Frames larger than 640 x 480 are deflated in blocks on every core, by one encoder for the
// whole capture: every file holds the very frame the camera gave (a frame file's one frame,
// which the simulated camera hands out for every exposure), as Pillow reads it.
TEST_F(Emva1288, LargeFramesAreStoredExactly) {
#ifndef CAMAVG_CHECK_PNG_SAMPLES
    GTEST_SKIP() << "Pillow is not there";
#else
    const int width = 1000, height = 700;
    std::string frame;
    std::mt19937 rng(5);
    for (int k = 0; k < width * height; ++k) {
        const unsigned v = rng() % 4096;
        frame += static_cast<char>(v >> 8);
        frame += static_cast<char>(v & 0xFF);
    }
    write_file(dir / "frame.raw", frame);
    const auto r = capture("frame.file = frame.raw\nsensor.width = 1000\nsensor.height = 700\n",
                           {"--roi", "full", "--shutter", "1:650", "--steps", "3", "--stack", "3"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> args = {CAMAVG_CHECK_PNG_SAMPLES, (dir / "frame.raw").string(),
                                     std::to_string(width), std::to_string(height)};
    for (const auto& entry : std::filesystem::directory_iterator(dir / "data")) {
        if (entry.path().extension() == ".png") args.push_back(entry.path().string());
    }
    EXPECT_EQ(args.size(), 4u + 7u);  // three pairs, and the stack's third frame
    const auto check = run_process(CAMAVG_PYTHON, args);
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
#endif
}

// A frame that cannot be stored (the disk full, here a file size limit) ends the capture with
// exit status 1, and the camera is stopped before anything else: it is not left streaming.
TEST_F(Emva1288, AFrameThatCannotBeStoredStopsTheCameraFirst) {
    ProcessOptions limited;
    limited.file_size_limit = 100000;  // less than one noisy 640 x 480 frame
    limited.environment.emplace_back("CAMAVG_TRACE", (dir / "trace").string());
    const auto r = capture("scene = uniform\n", {"--steps", "3", "--stack", "3"}, limited);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find("cannot store a frame: [write_png_file] Error during"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'data' holds the 0 frames stored before the failure but no descriptor"),
              std::string::npos)
        << r.err;
    const auto trace = read_trace(dir / "trace");
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "camera.stop_acquisition() = 0");
    EXPECT_FALSE(std::filesystem::exists(dir / "data/EMVA1288_Data.txt"));
}

// The trace never lands on what the capture reads or in the dataset's folder: refused before
// the camera is touched (exit 2), every file as it was.
TEST_F(Emva1288, TheTraceNeverOverwritesAnInputOrTheDataset) {
    auto r = capture("scene = uniform\n", {"--steps", "3", "--stack", "3"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string frame = read_file(dir / "data/b00_000.png");
    const std::string scenario = "scene = uniform\nscene.light = off\n";
    // Links from elsewhere to the dataset's files.
    std::filesystem::create_directory(dir / "other");
    std::filesystem::create_symlink(dir / "data/b00_000.png", dir / "other/sym.log");
    std::filesystem::create_hard_link(dir / "data/b00_000.png", dir / "other/hard.log");
    std::filesystem::create_hard_link(dir / "data/EMVA1288_Data.txt", dir / "other/descriptor.log");
    const struct {
        const char* trace;
        const char* refusal;
    } cases[] = {
        {"data/b00_000.png", "is the dataset's image"},
        {"data/../data/trace.txt", "is in the dataset's folder 'data'"},
        {"other/sym.log", "is the dataset's image"},
        {"other/hard.log", "is the dataset's image"},
        {"other/descriptor.log", "is the dataset's descriptor"},
        {"scene.scenario", "is the --scenario file 'scene.scenario'"},
    };
    for (const auto& c : cases) {
        ProcessOptions traced;
        traced.environment = {{"CAMAVG_TRACE", (dir / c.trace).string()}};
        r = capture(scenario, {"--dark"}, traced);
        EXPECT_EQ(r.exit_status, 2) << c.trace << ": " << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << c.trace << ": " << r.err;
        EXPECT_EQ(read_file(dir / "data/b00_000.png"), frame);
        EXPECT_EQ(read_file(dir / "scene.scenario"), scenario);
        EXPECT_FALSE(std::filesystem::exists(dir / "data/trace.txt"));
    }
    // A new dataset's folder, spelled otherwise than the trace spells it, is refused as well,
    // and the folder the run made is gone again.
    ProcessOptions traced;
    traced.environment = {{"CAMAVG_TRACE", "./new/trace.txt"}};
    write_file(dir / "scene.scenario", "scene = uniform\n");
    r = camavg(
        {"capture", (dir / "new").string(), "--camera", "sim", "--scenario", "scene.scenario"},
        traced);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find("is in the dataset's folder"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));
}

// A signal mid-sweep ends it: the frames taken stay, no descriptor is written, and a dark run
// leaves the descriptor as it was.
TEST_F(Emva1288, AnInterruptLeavesNoDescriptor) {
    ProcessOptions stop;
    stop.signal = SIGTERM;
    stop.signal_after_ms = 400;
    const std::string slow = "scene = uniform\ndelay.camera.acquire_image = 100\n";
    // However many frames the signal let through, the last line counts them: also where the
    // camera rounds every step onto the first, whose frames are taken and removed again.
    for (const std::vector<std::string>& sweep :
         {std::vector<std::string>{"--steps", "10"},
          std::vector<std::string>{"--steps", "10", "--exposure", "1us:1.0000000000000004us"}}) {
        std::filesystem::remove_all(dir / "data");
        stop.signal_after_ms = sweep.size() > 2 ? 1100 : 400;
        const auto r = capture(slow, sweep, stop);
        EXPECT_EQ(r.exit_status, 130) << r.err;
        int files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "data")) {
            files += entry.path().extension() == ".png";
        }
        const std::string counted = files == 0
                                        ? "interrupted; 'data' holds no frames\n"
                                        : "interrupted; 'data' holds the " + std::to_string(files) +
                                              " frames stored before it but no descriptor\n";
        EXPECT_NE(r.err.find(counted), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "data/EMVA1288_Data.txt"));
    }
    stop.signal_after_ms = 400;

    std::filesystem::remove_all(dir / "data");
    auto r = capture("scene = uniform\n", {"--steps", "3", "--stack", "3"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string before = read_file(dir / "data/EMVA1288_Data.txt");
    r = capture(slow + "scene.light = off\n", {"--dark"}, stop);
    EXPECT_EQ(r.exit_status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted; the descriptor in 'data' is unchanged"), std::string::npos);
    EXPECT_EQ(read_file(dir / "data/EMVA1288_Data.txt"), before);
}

}  // namespace

namespace {

const std::filesystem::path CROP = CAMAVG_CROP_DATASET;

// The crop's figures from the EMVA's reference implementation (emva1288 1.0.2) on the same
// files. DSNU and PRNU are compared without the highpass filter of release 4.0 section 8.1,
// which the reference does not apply (README: "Where camavg and the reference differ").
const std::map<std::string, double> CROP_REFERENCE = {
    {"K", 0.018371088856684148},
    {"sigma_y.dark", 0.4898979485566356},
    {"sigma_d", 21.54534257544847},
    {"mu_e.sat", 12260.545841112822},
    {"mu_e.min", 27.166788908290044},
    {"SNR_max", 110.7273491108354},
    {"DR", 451.3064051295172},
    {"dark_current", -652883.7305798609},
    {"dark_current_var", 14204346.335068641},
    {"DSNU1288.unfiltered", 7.136382625095623},
    {"PRNU1288.unfiltered", 0.6654693417253505},
    {"R", 0.011503230352494334},
    {"QE", 62.61594205021218},
    {"mu_p.sat", 19580.55},
    {"mu_p.min", 43.386377364577214},
};

// 8 or 16-bit grey PNG files, by libpng's low-level calls.
std::vector<std::uint16_t> read_png8(const std::filesystem::path& path, int& w, int& h) {
    std::FILE* file = std::fopen(path.string().c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_read_info(png, info);
    w = static_cast<int>(png_get_image_width(png, info));
    h = static_cast<int>(png_get_image_height(png, info));
    std::vector<std::uint8_t> row(static_cast<std::size_t>(w));
    std::vector<std::uint16_t> samples;
    for (int r = 0; r < h; ++r) {
        png_read_row(png, row.data(), nullptr);
        samples.insert(samples.end(), row.begin(), row.end());
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return samples;
}

void write_png16(const std::filesystem::path& path, int w, int h,
                 const std::vector<std::uint16_t>& samples, int significant_bits) {
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 16,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (significant_bits > 0) {
        png_color_8 bits{};
        bits.gray = static_cast<png_byte>(significant_bits);
        png_set_sBIT(png, info, &bits);
    }
    png_write_info(png, info);
    std::vector<std::uint8_t> row(2 * static_cast<std::size_t>(w));
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            const std::uint16_t v = samples[std::size_t(r) * w + c];
            row[2 * c] = static_cast<std::uint8_t>(v >> 8);
            row[2 * c + 1] = static_cast<std::uint8_t>(v & 0xFF);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

class Emva1288Crop : public Emva1288 {
  protected:
    void SetUp() override {
        std::filesystem::copy(CROP, dir / "crop", std::filesystem::copy_options::recursive);
    }
};

// The third-party dataset: every figure within 1 % of the reference's run on the same files.
TEST_F(Emva1288Crop, FiguresAgreeWithTheReference) {
    const auto r = camavg({"analyse", "crop"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto f = figures(r.out);
    for (const auto& [name, reference] : CROP_REFERENCE) {
        ASSERT_TRUE(f.count(name)) << name << "\n" << r.out;
        EXPECT_NEAR(f[name], reference, 0.01 * std::fabs(reference)) << name;
    }
    // The linearity errors, in percentage points.
    EXPECT_NEAR(f["LE_min"], -0.919974483131523, 0.01);
    EXPECT_NEAR(f["LE_max"], 0.8896520362811621, 0.01);
    // The stack's line says 947.92 photons where its signal means about 11000.
    EXPECT_NE(r.err.find("warning: the bright stack (line 313) states 947.92 photons"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("warning: the longest exposure time is 3960 ns"), std::string::npos);
    EXPECT_NE(r.err.find("warning: the dark current comes out negative"), std::string::npos);
    // The floor of 0.24 DN^2 reaches every figure from the dark variance, marked.
    EXPECT_NE(r.out.find("upper limit: measured 0.341 DN"), std::string::npos) << r.out;
    const std::string report = read_file(dir / "crop/report.md");
    for (const char* part :
         {"## Camera and operating point", "## Warnings", "| inverse of the overall system gain |",
          "| DSNU1288.row |", "| PRNU1288.pixel |", "| dynamic range | DR_bits |",
          "## Non-uniformity", "Defect pixels", "(spectrogram_prnu.png)",
          "(histogram_dsnu_accumulated.png)", "(dark_variance.png)", "(linearity.png)"})
        EXPECT_NE(report.find(part), std::string::npos) << part;
}

// The same samples left-aligned in 16-bit files, with and without an sBIT chunk, give the
// same figures.
TEST_F(Emva1288Crop, LeftAlignedSixteenBitCopiesGiveTheSameFigures) {
#ifdef CAMAVG_SANITIZED_BUILD
    GTEST_SKIP() << "600 images written twice: slow under the sanitizers, and a check of numbers";
#endif
    const auto original = camavg({"analyse", "crop", "--no-plots"});
    ASSERT_EQ(original.exit_status, 0) << original.err;
    for (const int sbit : {8, 0}) {
        for (const auto& entry : std::filesystem::directory_iterator(dir / "crop/images")) {
            int w = 0, h = 0;
            std::vector<std::uint16_t> samples =
                read_png8(CROP / "images" / entry.path().filename(), w, h);
            for (std::uint16_t& v : samples) v = static_cast<std::uint16_t>(v << 8);
            write_png16(entry.path(), w, h, samples, sbit);
        }
        const auto r = camavg({"analyse", "crop", "--no-plots"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, original.out) << "sBIT " << sbit;
        EXPECT_NE(r.err.find("note: the samples are left-aligned ("), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(sbit ? "sBIT chunk gives 8 significant bits"
                                  : "is a multiple of 256 and some exceed 255"),
                  std::string::npos)
            << r.err;
    }
    // One image that is not left-aligned among them is named.
    int w = 0, h = 0;
    const auto first = dir / "crop/images/b_000_snap_001.png";
    std::vector<std::uint16_t> samples(256 * 128, 7);
    write_png16(first, 256, 128, samples, 0);
    const auto r = camavg({"analyse", "crop", "--no-plots"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("b_000_snap_001.png' holds samples that are not left-aligned"),
              std::string::npos)
        << r.err;
    (void)w, (void)h;
}

// Links planted in the dataset's folder never redirect a write: the report and the plots
// replace them; a folder in a plot's place costs that plot only.
TEST_F(Emva1288Crop, PlantedLinksAreReplacedNeverFollowed) {
    write_file(dir / "outside.md", "not to be touched\n");
    write_file(dir / "outside.png", "not to be touched either\n");
    std::filesystem::create_symlink(dir / "outside.md", dir / "crop/report.md");
    std::filesystem::create_symlink(dir / "outside.png", dir / "crop/snr.png");
    std::filesystem::create_symlink(dir / "nowhere.png", dir / "crop/linearity.png");
    std::filesystem::create_directory(dir / "crop/photon_transfer.png");
    const auto r = camavg({"analyse", "crop"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "outside.md"), "not to be touched\n");
    EXPECT_EQ(read_file(dir / "outside.png"), "not to be touched either\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.png"));
    for (const char* name : {"report.md", "snr.png", "linearity.png"}) {
        EXPECT_TRUE(
            std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "crop" / name)))
            << name;
    }
    EXPECT_TRUE(read_file(dir / "crop/snr.png").starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_NE(r.err.find("no plots: 'crop/photon_transfer.png' is a folder"), std::string::npos)
        << r.err;
    const std::string report = read_file(dir / "crop/report.md");
    EXPECT_EQ(report.find("(photon_transfer.png)"), std::string::npos);
    EXPECT_NE(report.find("(snr.png)"), std::string::npos);
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir / "crop"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
            << entry.path();
}

// A plot that the disk cannot take whole (a file size limit here, as a full disk) is named and
// left out of the folder and the report; the plots that fit are complete PNG files.
TEST_F(Emva1288Crop, APlotCutShortIsNeverKept) {
    ProcessOptions small_disk;
    small_disk.file_size_limit = 60000;  // the report and the smaller plots fit, not the rest
    const auto r = camavg({"analyse", "crop"}, small_disk);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("no plots: cannot write 'crop/snr.png': File too large"),
              std::string::npos)
        << r.err;
    const std::string report = read_file(dir / "crop/report.md");
    EXPECT_EQ(report.find("(snr.png)"), std::string::npos);
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "crop")) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        if (entry.path().extension() != ".png") continue;
        const std::string png = read_file(entry.path());
        EXPECT_TRUE(png.ends_with(std::string("IEND\xae\x42\x60\x82", 8))) << name;
        EXPECT_NE(report.find("(" + name + ")"), std::string::npos) << name;
        ++kept;
    }
    EXPECT_GT(kept, 0);
}

// An image of the dataset named like a plot is never replaced: that plot is left out and
// named, whatever the entry's spelling. (The report cannot be one: images are PNG or TIFF.)
TEST_F(Emva1288Crop, ImagesNamedLikeOutputsAreKept) {
    const std::filesystem::path crop = dir / "crop";
    std::string descriptor = read_file(crop / "EMVA1288_Data.txt");
    auto plant = [&](const std::string& entry, const std::string& name) {
        const std::size_t at = descriptor.find("i " + entry + "\n");
        ASSERT_NE(at, std::string::npos) << entry;
        descriptor.replace(at + 2, entry.size(), name);
        std::filesystem::create_directories(crop / "sub");
        std::filesystem::rename(crop / entry, crop / std::filesystem::path(name).filename());
    };
    plant("images/b_000_snap_001.png", "./snr.png");
    plant("images/b_001_snap_001.png", "sub/../linearity.png");
    // An entry that is a link from another folder to an image in this one.
    plant("images/b_002_snap_001.png", "../other/sensitivity.png");
    std::filesystem::create_directory(dir / "other");
    std::filesystem::create_symlink("../crop/sensitivity.png", dir / "other/sensitivity.png");
    write_file(crop / "EMVA1288_Data.txt", descriptor);
    const std::string snr = read_file(crop / "snr.png");
    const std::string linearity = read_file(crop / "linearity.png");
    const std::string sensitivity = read_file(crop / "sensitivity.png");

    auto r = camavg({"analyse", "crop"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    for (const char* name : {"snr.png", "linearity.png", "sensitivity.png"}) {
        EXPECT_NE(
            r.err.find("no plots: 'crop/" + std::string(name) + "' is an image of the dataset"),
            std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(crop / "report.md").find(std::string("(") + name + ")"),
                  std::string::npos);
    }
    EXPECT_EQ(read_file(crop / "snr.png"), snr);
    EXPECT_EQ(read_file(crop / "linearity.png"), linearity);
    EXPECT_EQ(read_file(crop / "sensitivity.png"), sensitivity);
}

// A descriptor that cannot be read whole is an error: analyse exits 1, capture --dark 2, and
// nothing is rewritten.
TEST_F(Emva1288, ADescriptorReadErrorIsAnError) {
#ifdef CAMAVG_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' runtime must come first: no preloaded library";
#else
    auto r = capture("scene = uniform\n", {"--steps", "3", "--stack", "3"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string before = read_file(dir / "data/EMVA1288_Data.txt");
    ProcessOptions failing;
    failing.environment = {{"LD_PRELOAD", CAMAVG_FAILING_READ_LIBRARY},
                           {"CAMAVG_TEST_FAILING_READ", "EMVA1288_Data.txt:40"}};
    r = camavg({"analyse", "data"}, failing);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot read 'data/EMVA1288_Data.txt': Input/output error"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "data/report.md"));
    r = capture("scene = uniform\nscene.light = off\n", {"--dark"}, failing);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "data/EMVA1288_Data.txt"), before);
    // A descriptor that is no regular file is refused as well.
    std::filesystem::create_directory(dir / "fifo");
    ASSERT_EQ(::mkfifo((dir / "fifo/EMVA1288_Data.txt").c_str(), 0600), 0);
    r = camavg({"analyse", "fifo"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
#endif
}

// The dark run writes the descriptor again with every line it does not own.
TEST_F(Emva1288, TheDarkRunKeepsCameraLinesAndComments) {
    auto r = capture("scene = uniform\n", {"--steps", "5", "--stack", "3"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::string descriptor = read_file(dir / "data/EMVA1288_Data.txt");
    descriptor.insert(descriptor.find("n 12"), "l vendor ACME\nl model Test 1\n# mine\n");
    descriptor += "# trailing note\nl temperature 24 C\n";
    write_file(dir / "data/EMVA1288_Data.txt", descriptor);
    r = capture("scene = uniform\nscene.light = off\n", {"--dark"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string after = read_file(dir / "data/EMVA1288_Data.txt");
    for (const char* line : {"l vendor ACME\n", "l model Test 1\n", "# mine\n", "# trailing note\n",
                             "l temperature 24 C\n"})
        EXPECT_NE(after.find(line), std::string::npos) << line << " in\n" << after;
    r = camavg({"analyse", "data", "--no-plots"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string report = read_file(dir / "data/report.md");
    EXPECT_NE(report.find("| vendor | ACME |\n| model | Test 1 |\n| temperature | 24 C |"),
              std::string::npos)
        << report;
}

// A descriptor's size is not trusted: each image's own header is checked before any buffer
// is sized, so images of another size cost nothing, whatever the 'n' line claims.
TEST_F(Emva1288Crop, TheImagesHeadersNotTheDescriptorSizeTheBuffers) {
#ifdef CAMAVG_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
#else
    std::string descriptor = read_file(dir / "crop/EMVA1288_Data.txt");
    const auto at = descriptor.find("n 8 256 128");
    ASSERT_NE(at, std::string::npos);
    descriptor.replace(at, 11, "n 16 16384 16384");
    write_file(dir / "crop/EMVA1288_Data.txt", descriptor);
    ProcessOptions limited;
    limited.address_space_limit = 1024L * 1024 * 1024;
    const auto r = camavg({"analyse", "crop", "--threads", "64"}, limited);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_TRUE(r.err.find("is not of the dataset's width and height") != std::string::npos ||
                r.err.find("of memory available") != std::string::npos)
        << r.err;
#endif
}

}  // namespace
