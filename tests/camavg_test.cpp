// End-to-end tests of the camavg executable on the simulated camera.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <regex>

#include "child_process.h"
#include "expected_output.h"
#include "png_reader.h"
#include "simulated_camera_args.h"
#include "temp_dir.h"

namespace {

const std::string SATURATION_LINE_65520 =
    "maximum value of pixels in the image is 65520.000000,\n"
    "if it >= 16*4095=65520 image is saturated\n";

class Camavg : public ::testing::Test {
  protected:
    // Runs camavg in the test's folder with its trace in dir/trace.
    ProcessResult run(const std::vector<std::string>& args, ProcessOptions options = {}) {
        const char* exe = std::getenv("CAMAVG_EXE");
        if (exe == nullptr) throw std::runtime_error("CAMAVG_EXE is not set");
        options.working_dir = dir.path();
        options.environment.emplace_back("CAMAVG_TRACE", (dir / "trace").string());
        return run_process(exe, on_the_simulated_camera(args), options);
    }

    // Writes a scenario file and returns its name.
    std::string scenario(const std::string& text) {
        write_file(dir / "run.scenario", text);
        return "run.scenario";
    }

    // Writes frames whose every sample is the given value, one frame per value.
    void write_frames(const std::string& name, const std::vector<std::uint16_t>& values) {
        std::string data;
        for (const auto v : values) {
            for (std::size_t k = 0; k < 640 * 480; ++k) {
                data.push_back(static_cast<char>(v >> 8));
                data.push_back(static_cast<char>(v & 0xFF));
            }
        }
        write_file(dir / name, data);
    }

    std::vector<std::string> trace() const { return read_trace(dir / "trace"); }

    int count_in_trace(const std::string& line) const {
        int n = 0;
        for (const auto& l : trace()) n += l == line;
        return n;
    }

    TempDir dir;
};

TEST_F(Camavg, FullRunPrintsExactlyTheStatusLinesAndStoresTheAverage) {
    const auto r =
        run({"--camera", "sim", "-n", "2", "--scenario", scenario("frame.value = 4095")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "Camera_ShutterControl = 20\nN_frames_to_grab = 2\n" + SETUP_OUTPUT +
                         SATURATION_LINE_65520);
    EXPECT_EQ(r.err, "camavg: simulated camera: this image is not a measurement\n");

    const DecodedPng png = read_png(dir / "test.png");
    ASSERT_EQ(png.samples.size(), 640u * 480u);
    for (const auto s : png.samples) ASSERT_EQ(s, 0xFFF0);
    EXPECT_EQ(dir.listing(), "run.scenario test.png trace");
}

// The classic run, unchanged by the run-time frame format: its standard output, every call
// in its trace, and its image, sample for sample (an FNV-1a hash of the decoded samples, as the
// run made them before the frame size became a run-time value).
TEST_F(Camavg, ClassicRunIsUnchanged) {
    const auto r = run({"-n", "2"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "Camera_ShutterControl = 20\nN_frames_to_grab = 2\n" + SETUP_OUTPUT +
                         "maximum value of pixels in the image is 31720.000000,\n"
                         "if it >= 16*4095=65520 image is saturated\n");
    std::vector<std::string> expected = {"# camavg " CAMAVG_VERSION ", camera sim"};
    expected.insert(expected.end(), FULL_SETUP_TRACE.begin(), FULL_SETUP_TRACE.end());
    expected.insert(expected.end(),
                    {"shutter.set_value(20, 0) = 0", "camera.start_acquisition() = 0",
                     "camera.acquire_image() = 0", "camera.acquire_image() = 0",
                     "camera.stop_acquisition() = 0"});
    EXPECT_EQ(trace(), expected);
    const DecodedPng png = read_png(dir / "test.png");
    EXPECT_EQ(png.width, 640u);
    EXPECT_EQ(png.height, 480u);
    EXPECT_EQ(png.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    std::uint64_t hash = 1469598103934665603ull;
    for (const auto sample : png.samples) hash = (hash ^ sample) * 1099511628211ull;
    EXPECT_EQ(hash, 0x8bbec3c2ad5ef4f3ull);
}

TEST_F(Camavg, DefaultSceneRunWithNoOtherArguments) {
    const auto r = run({});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Camera_ShutterControl = 20\nN_frames_to_grab = 1\n", 0), 0u);
    EXPECT_EQ(count_in_trace("camera.acquire_image() = 0"), 1);
    const DecodedPng png = read_png(dir / "test.png");
    // Dark offset near 100 counts, times 16, in the top-left corner.
    EXPECT_NEAR(png.samples[0], 1600, 16 * 15);
}

TEST_F(Camavg, OptionsInEitherOrderReachTheCamera) {
    for (const auto& args : {std::vector<std::string>{"-s", "300", "-n", "4"},
                             std::vector<std::string>{"-n", "4", "-s", "300"}}) {
        const auto r = run(args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Camera_ShutterControl = 300\nN_frames_to_grab = 4\n", 0), 0u);
        const auto t = trace();
        const auto shutter = std::find(t.begin(), t.end(), "shutter.set_value(300, 0) = 0");
        const auto start = std::find(t.begin(), t.end(), "camera.start_acquisition() = 0");
        EXPECT_LT(shutter, start);
        EXPECT_EQ(count_in_trace("camera.acquire_image() = 0"), 4);
        EXPECT_EQ(t.back(), "camera.stop_acquisition() = 0");
    }
}

TEST_F(Camavg, OutputOption) {
    std::filesystem::create_directory(dir / "images");
    const auto r = run({"-o", "images/dark.png", "--scenario", scenario("frame.value = 1")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_png(dir / "images" / "dark.png").samples[1234], 16);
    EXPECT_FALSE(std::filesystem::exists(dir / "test.png"));
}

TEST_F(Camavg, RefusedCommandLinesDoNothing) {
    write_file(dir / "test.png", "earlier image");
    write_file(dir / "bad.scenario", "frame.value = 1\nframe.speed = 3\n");
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    for (const Case& c : {
             Case{{"-s"}, "camavg: option -s needs a value\nusage: camavg"},
             Case{{"-s", "-n", "7"}, "camavg: invalid value '-n' for -s"},
             Case{{"-n", "x"}, "camavg: invalid value 'x' for -n"},
             Case{{"-s", "70000"}, "camavg: invalid value '70000' for -s"},
             Case{{"--frobnicate"}, "camavg: unknown option '--frobnicate'\nusage: camavg"},
             Case{{"--camera", "firewire"}, "camavg: unknown camera 'firewire'"},
             Case{{"--scenario", "bad.scenario"},
                  "camavg: bad.scenario:2: unknown key 'frame.speed'"},
             Case{{"--scenario", "none.scenario"},
                  "camavg: cannot read scenario file 'none.scenario'"},
         }) {
        const auto r = run(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.error;
        EXPECT_EQ(r.out, "") << c.error;
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "trace")) << c.error;  // no driver call
        EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
    }
}

TEST_F(Camavg, UnusableTracePathIsRefused) {
    ProcessOptions options;
    options.environment.emplace_back("CAMAVG_TRACE", (dir / "no" / "such" / "trace").string());
    const char* exe = std::getenv("CAMAVG_EXE");
    options.working_dir = dir.path();
    const auto r = run_process(exe, on_the_simulated_camera({}), options);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("CAMAVG_TRACE"), std::string::npos) << r.err;
    EXPECT_EQ(dir.listing(), "");
}

TEST_F(Camavg, HelpAndVersion) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.out.rfind("usage: camavg", 0), 0u);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_EQ(help.err, "");
    const auto version = run({"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out.rfind("camavg ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "trace"));
}

TEST_F(Camavg, TimedOutStartIsReportedAndTheRunGoesOn) {
    const auto r =
        run({"--scenario", scenario("frame.value = 4095\nstatus.camera.start_acquisition = -16")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find(SETUP_OUTPUT + "camera frame timed out! 1 \n" + SATURATION_LINE_65520),
              std::string::npos);
}

TEST_F(Camavg, TimedOutFramesAreLeftOutOfTheAverage) {
    write_frames("frames.raw", {1, 2, 3});
    const auto r = run({"-n", "3", "--scenario",
                        scenario("frame.file = frames.raw\nstatus.camera.acquire_image.2 = -16")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Frames 1 and 2 arrive (a timed-out call makes no new frame): (1 + 2) * 16 / 2 = 24.
    EXPECT_NE(r.out.find("camera frame timed out! 2, \n"
                         "maximum value of pixels in the image is 24.000000,\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("1 of 3 frames timed out; the image averages the other 2"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_png(dir / "test.png").samples[0], 24);
}

TEST_F(Camavg, AllFramesTimedOutStoresNothing) {
    write_file(dir / "test.png", "earlier image");
    const auto r = run({"-n", "2", "--scenario", scenario("status.camera.acquire_image = -16")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("camera frame timed out! 2, \ncamera frame timed out! 2, \n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("maximum value"), std::string::npos);
    EXPECT_NE(r.err.find("nothing was stored"), std::string::npos) << r.err;
    EXPECT_EQ(trace().back(), "camera.stop_acquisition() = 0");
    EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
}

TEST_F(Camavg, FailingFrameAfterGoodOnesStopsTheCameraAndStoresNothing) {
    write_file(dir / "test.png", "earlier image");
    const auto r = run({"-n", "5", "--scenario", scenario("status.camera.acquire_image.3 = -7")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out.substr(r.out.size() - 43), "problem with taking pictures_2, error= -7 \n");
    const auto t = trace();
    EXPECT_EQ(t[t.size() - 2], "camera.acquire_image() = -7");
    EXPECT_EQ(t.back(), "camera.stop_acquisition() = 0");
    EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
    EXPECT_EQ(dir.listing(), "run.scenario test.png trace");
}

TEST_F(Camavg, FailedStartOrFailedSetupEndsWithStatusOne) {
    struct Case {
        const char* scenario;
        std::string tail;
        std::string explained;  // on standard error
    };
    for (const Case& c : {
             Case{"status.camera.start_acquisition = -9",
                  "problem with taking pictures_1, error= -9\n",
                  "camavg: camera.start_acquisition() failed: -9 (unknown status)\n"},
             Case{"status.camera.check_link = -1",
                  "N_frames_to_grab = 1\nCamera Checklink failed! \n"
                  "problem with taking pictures_1, error= -2\n",
                  "camavg: camera.start_acquisition() failed: -2 (not initialised)\n"},
         }) {
        const auto r = run({"--scenario", scenario(c.scenario)});
        EXPECT_EQ(r.exit_status, 1) << c.scenario;
        ASSERT_GE(r.out.size(), c.tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail);
        EXPECT_NE(r.err.find(c.explained), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "test.png"));
    }
}

// The exposure echoed on standard output is the one the image is taken at, or there is no
// image.
TEST_F(Camavg, RefusedExposureStoresNothingAndStartsNothing) {
    write_file(dir / "test.png", "earlier image");
    const auto r = run({"-s", "300", "--scenario", scenario("status.shutter.set_value.2 = -3")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "Camera_ShutterControl = 300\nN_frames_to_grab = 1\n" + SETUP_OUTPUT);
    EXPECT_NE(
        r.err.find("camavg: the camera refused shutter.set_value(300, 0): -3 (invalid value)\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(trace().back(), "shutter.set_value(300, 0) = -3");
    EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
}

TEST_F(Camavg, TraceStartsWithTheVersionAndTheCamera) {
    ASSERT_EQ(run({"--scenario", scenario("frame.value = 1")}).exit_status, 0);
    const auto t = trace();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0], "# camavg " CAMAVG_VERSION ", camera sim");
    EXPECT_EQ(t[1], "camera.check_link() = 0");
    const auto raw = read_lines(dir / "trace");
    EXPECT_TRUE(std::regex_match(
        raw[1], std::regex(R"(camera\.check_link\(\) = 0  \([0-9]+\.[0-9]{3} ms\))")))
        << raw[1];
}

TEST_F(Camavg, EmptyCameraIdsAreRefusedForEveryBackend) {
    for (const char* camera : {"sim:", "iidc:", "genicam:", "sim:x", "nosuch"}) {
        const auto r = run({"--camera", camera});
        EXPECT_EQ(r.exit_status, 2) << camera;
        EXPECT_EQ(r.out, "") << camera;
        EXPECT_FALSE(std::filesystem::exists(dir / "trace")) << camera;
    }
}

// An interrupt that arrives during the last frame is acted on after the loop: nothing stored.
TEST_F(Camavg, InterruptDuringTheLastFrameStoresNothing) {
    write_file(dir / "test.png", "earlier image");
    ProcessOptions options;
    options.signal_after_ms = 150;
    options.signal = SIGINT;
    const auto r = run(
        {"-n", "1", "--scenario", scenario("frame.value = 1\ndelay.camera.acquire_image = 600")},
        options);
    EXPECT_EQ(r.exit_status, 130) << r.err;
    EXPECT_EQ(r.out.find("maximum value"), std::string::npos);
    EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
    EXPECT_EQ(trace().back(), "camera.stop_acquisition() = 0");
}

// A signal during a frame's wait ends the wait: the frame that would have timed out is not
// reported as timed out, and the call returns long before its wait would have ended.
TEST_F(Camavg, InterruptCutsAFramesWaitShortWithoutATimeOutLine) {
    ProcessOptions options;
    options.signal_after_ms = 150;
    options.signal = SIGTERM;
    const auto r = run({"-n", "3", "--scenario",
                        scenario("frame.value = 1\ndelay.camera.acquire_image = 20000\n"
                                 "status.camera.acquire_image = -16\n")},
                       options);
    EXPECT_EQ(r.exit_status, 130) << r.err;
    EXPECT_EQ(r.out.find("timed out"), std::string::npos) << r.out;
    const std::string raw = read_file(dir / "trace");
    const auto call = raw.find("camera.acquire_image() = -16  (");
    ASSERT_NE(call, std::string::npos) << raw;
    EXPECT_LT(std::stod(raw.substr(call + 31)), 10000.0) << raw;
}

// The image spans 16 bits whatever the camera's depth: samples times 2^(16 - bits), and the
// saturation line states that depth's full scale. 12 bits is the classic output.
TEST_F(Camavg, EveryBitDepthScalesToSixteenBitsAndStatesItsFullScale) {
    struct Case {
        int bits;
        int value;
        int stored;
        const char* saturation;
        const char* note;
    };
    for (const Case& c : {
             Case{12, 4095, 65520, "if it >= 16*4095=65520 image is saturated\n", nullptr},
             Case{8, 255, 65280, "if it >= 256*255=65280 image is saturated\n",
                  "camavg: the camera delivers 8-bit samples; the image holds 256 x the "
                  "average\n"},
             Case{10, 3, 192, "if it >= 64*1023=65472 image is saturated\n", nullptr},
             Case{16, 65535, 65535, "if it >= 1*65535=65535 image is saturated\n", nullptr},
         }) {
        const auto r = run({"-n", "2", "--scenario",
                            scenario("frame.value = " + std::to_string(c.value) +
                                     "\nframe.bits = " + std::to_string(c.bits) + "\n")});
        EXPECT_EQ(r.exit_status, 0) << c.bits << r.err;
        char maximum[80];
        std::snprintf(maximum, sizeof maximum,
                      "maximum value of pixels in the image is %d.000000,\n", c.stored);
        EXPECT_NE(r.out.find(std::string(maximum) + c.saturation), std::string::npos)
            << c.bits << "\n"
            << r.out;
        if (c.note != nullptr) {
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        }
        if (c.bits == 12) {
            EXPECT_EQ(r.err.find("-bit samples"), std::string::npos) << r.err;
        }
        const DecodedPng png = read_png(dir / "test.png");
        ASSERT_EQ(png.samples.size(), 640u * 480u);
        EXPECT_EQ(png.samples[12345], c.stored) << c.bits;
    }
}

// On a terminal the progress line is cleared before a time-out line is printed over it.
TEST_F(Camavg, ProgressLineIsClearedBeforeATimeOutLine) {
    ProcessOptions options;
    options.terminal = true;
    const auto r = run(
        {"-n", "3", "--scenario", scenario("frame.value = 1\nstatus.camera.acquire_image.2 = -16")},
        options);
    EXPECT_EQ(r.exit_status, 0) << r.out;
    const auto progress = r.out.find("frame 1 of 3");
    const auto timeout = r.out.find("camera frame timed out! 2, ");
    ASSERT_NE(progress, std::string::npos) << r.out;
    ASSERT_NE(timeout, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(timeout - 4, 4), "\r\033[K") << r.out;
}

// A destination that cannot be written is refused before the camera is touched.
TEST_F(Camavg, UnwritableDestinationIsRefusedBeforeTheCamera) {
    std::filesystem::create_directory(dir / "images");
    struct Case {
        std::string output;
        std::string reason;
    };
    for (const Case& c : {
             Case{"missing/test.png", "No such file or directory"},
             Case{"images", "Is a directory"},
             Case{"run.scenario/x.png", "Not a directory"},
             Case{std::string(256, 'x') + ".png", "File name too long"},
         }) {
        const auto r =
            run({"-n", "3000", "-o", c.output, "--scenario", scenario("frame.value = 1")});
        EXPECT_EQ(r.exit_status, 2) << c.output;
        EXPECT_EQ(r.out, "") << c.output;
        EXPECT_NE(r.err.find("camavg: cannot store the image as '" + c.output + "'"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "trace")) << c.output;
        EXPECT_EQ(dir.listing(), "images run.scenario") << c.output;
    }
}

// An exposure as a time and a gain in dB instead of the registers: echoed, set after the
// setup's registers, and read back into the trace; the two exposure options together are a
// usage error.
TEST_F(Camavg, ExposureTimeAndGainInPhysicalUnits) {
    const auto r =
        run({"--exposure", "12.5ms", "--gain", "6dB", "--scenario", scenario("frame.value = 1")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Camera_ExposureTime = 12500 us\nN_frames_to_grab = 1\n"
                          "Camera_Gain = 6 dB\n" +
                              SETUP_OUTPUT,
                          0),
              0u)
        << r.out;
    const auto t = trace();
    const auto exposure = std::find(t.begin(), t.end(), "shutter.set_exposure_us(12500) = 0");
    const auto gain = std::find(t.begin(), t.end(), "gain.set_gain_db(6) = 0");
    const auto start = std::find(t.begin(), t.end(), "camera.start_acquisition() = 0");
    EXPECT_LT(std::find(t.begin(), t.end(), "shutter.set_value(550, 0) = 0"), exposure);
    EXPECT_LT(exposure, gain);
    EXPECT_LT(gain, start);
    EXPECT_EQ(std::find(t.begin(), t.end(), "shutter.set_value(20, 0) = 0"), t.end());

    write_file(dir / "test.png", "earlier image");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* error;
    };
    for (const Case& c : {
             Case{{"-s", "300", "--exposure", "1ms"}, 2, "not both"},
             Case{{"--exposure", "250"}, 2, "expected a time above 0 with its unit"},
             Case{{"--exposure", "-1ms"}, 2, "expected a time above 0 with its unit"},
             Case{{"--gain", "loud"}, 2, "expected a gain in dB"},
             // Below the simulated camera's shortest exposure, above its gain.
             Case{{"--exposure", "0.5us"}, 1, "the run's exposure could not be set"},
             Case{{"--gain", "200"}, 1, "the run's gain could not be set"},
         }) {
        const auto refused = run(c.args);
        EXPECT_EQ(refused.exit_status, c.status) << c.args[0];
        EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
        EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
    }
}

// A region the sensor cannot hold ends the run at setup, before anything is started.
TEST_F(Camavg, RegionTheSensorCannotHoldEndsTheRunAtSetup) {
    write_file(dir / "test.png", "earlier image");
    const auto r = run({"--roi", "800x600", "-n", "3000", "--scenario",
                        scenario("sensor.width = 320\nsensor.height = 240\n")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.out.find("Camera SetVideoMode status = -3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the camera's frames are at most 320 x 240 (the whole sensor): 800 x 600 "
                         "does not fit"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("nothing was stored"), std::string::npos) << r.err;
    EXPECT_EQ(count_in_trace("camera.start_acquisition() = 0"), 0);
    EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
}

// A camera that answers but sends no frame ends the run after a few frame deadlines, not
// one deadline per frame asked for.
TEST_F(Camavg, CameraThatStopsSendingEndsTheRunAfterAFewDeadlines) {
    write_file(dir / "test.png", "earlier image");
    write_frames("frames.raw", {7});
    const auto r = run({"-n", "3000", "--scenario",
                        scenario("frame.file = frames.raw\nstatus.camera.acquire_image = -16\n"
                                 "status.camera.acquire_image.1 = 0\n")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(count_in_trace("camera.acquire_image() = -16"), 5);
    EXPECT_EQ(trace().back(), "camera.stop_acquisition() = 0");
    EXPECT_NE(r.err.find("sent no frame for 5 frame deadlines in a row; nothing was stored (1 of "
                         "3000 frames had arrived)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
}

// Any region of the simulated sensor, its samples as the frame file has them there.
TEST_F(Camavg, RegionOfTheSensorIsStoredAtItsOwnSize) {
    std::string sensor;
    for (int k = 0; k < 64 * 48; ++k) {
        sensor.push_back(static_cast<char>((k >> 8) & 0x0F));
        sensor.push_back(static_cast<char>(k & 0xFF));
    }
    write_file(dir / "sensor.raw", sensor);
    const std::string text = "frame.file = sensor.raw\nsensor.width = 64\nsensor.height = 48\n";
    auto r = run({"--roi", "5x3+7+11", "--scenario", scenario(text)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    DecodedPng png = read_png(dir / "test.png");
    ASSERT_EQ(png.width, 5u);
    ASSERT_EQ(png.height, 3u);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            ASSERT_EQ(png.samples[y * 5 + x], 16 * (((11 + y) * 64 + 7 + x) & 0xFFF)) << x << y;
        }
    }
    r = run({"--roi", "full", "--scenario", scenario(text)});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    png = read_png(dir / "test.png");
    EXPECT_EQ(png.width, 64u);
    EXPECT_EQ(png.height, 48u);
}

// The longest legal names still work: the temporary file beside them takes a short name.
TEST_F(Camavg, LongestFileNameIsStored) {
    const std::string name = std::string(251, 'x') + ".png";
    const auto r = run({"-o", name, "--scenario", scenario("frame.value = 1")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(read_png(dir / name).samples[0], 16);
    EXPECT_EQ(dir.listing(), "run.scenario trace " + name);
}

}  // namespace
