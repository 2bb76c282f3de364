// camavg emva1288 end to end: the simulated camera's uniform scene is captured as an EMVA 1288
// dataset, light and dark, and the analysis must give back the parameters the scene was
// made with.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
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
        "calibrated\nn 12 640 480\nb 1000 1\n# shutter 1\ni b00_000.png\ni b00_001.png\n"
        "d 1000\n# shutter 1\ni d00_000.png\ni d00_001.png\nb 500000 500\n# shutter 500\n"))
        << descriptor;
    EXPECT_NE(descriptor.find("i b02_002.png\nd 1000000\n# shutter 550\ni d02_000.png\n"
                              "i d02_001.png\ni d02_002.png\n"),
              std::string::npos)
        << descriptor;

    r = camavg({"analyse", "data"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("(photons are placeholders: meaningless)"), std::string::npos);
    const std::string report = read_file(dir / "data/report.md");
    EXPECT_NE(report.find("**The photon counts of this dataset are placeholders**"),
              std::string::npos);
    EXPECT_NE(report.find("| overall system gain | K | "), std::string::npos) << report;
    for (const char* plot :
         {"photon_transfer", "sensitivity", "snr", "linearity", "dark_current"}) {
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
        std::vector<std::string> exposures;
        for (const std::string& line : read_lines(dir / "data/EMVA1288_Data.txt")) {
            if (line.starts_with("b ")) exposures.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
        EXPECT_EQ(exposures, c.exposures_ns) << r.out;
        EXPECT_NE(r.out.find("step 1/3: exposure "), std::string::npos) << r.out;
    }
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
    const auto trace = read_trace(dir / "trace");
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.back(), "camera.stop_acquisition() = 0");
    EXPECT_FALSE(std::filesystem::exists(dir / "data/EMVA1288_Data.txt"));
}

// A signal mid-sweep ends it: the frames taken stay, no descriptor is written, and a dark run
// leaves the descriptor as it was.
TEST_F(Emva1288, AnInterruptLeavesNoDescriptor) {
    ProcessOptions stop;
    stop.signal = SIGTERM;
    stop.signal_after_ms = 400;
    const std::string slow = "scene = uniform\ndelay.camera.acquire_image = 100\n";
    auto r = capture(slow, {"--steps", "10"}, stop);
    EXPECT_EQ(r.exit_status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted; 'data' holds frames but no descriptor"), std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "data/EMVA1288_Data.txt"));

    std::filesystem::remove_all(dir / "data");
    r = capture("scene = uniform\n", {"--steps", "3", "--stack", "3"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string before = read_file(dir / "data/EMVA1288_Data.txt");
    r = capture(slow + "scene.light = off\n", {"--dark"}, stop);
    EXPECT_EQ(r.exit_status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted; the descriptor in 'data' is unchanged"), std::string::npos);
    EXPECT_EQ(read_file(dir / "data/EMVA1288_Data.txt"), before);
}

}  // namespace
