// The genicam backend against Aravis's in-process fake camera (no network traffic: the
// fake is reached only by its id, with the GigE Vision interface off; the device-id checks
// send nothing either). Tests that do talk GigE Vision over UDP are in gige_peer_test.cpp,
// inside a private network namespace of their own (unshare).
#include <arv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "child_process.h"
#include "classic_frame.h"
#include "conversions.h"
#include "fake_camera_pattern.h"
#include "frame_accumulator.h"
#include "genicam_camera.h"
#include "png_reader.h"
#include "setup.h"
#include "temp_dir.h"
#include "traced_camera.h"

namespace {

constexpr std::uint16_t SHUTTER_10_MS = 1045;   // the fake's scale is exactly 1 at 10 ms
constexpr std::uint16_t SHUTTER_1150_US = 565;  // a scale of 1 + log10(0.115)

std::uint16_t sample(const std::uint8_t* frame, int x, int y) {
    const std::size_t k = static_cast<std::size_t>(y) * IMAGE_WIDTH + x;
    return static_cast<std::uint16_t>(frame[2 * k] << 8 | frame[2 * k + 1]);
}

class Genicam : public TracedCamera {
  protected:
    genicam::GenicamCamera& attach_fake(genicam::Settings settings = {"Fake_1"}) {
        auto backend = std::make_unique<genicam::GenicamCamera>(std::move(settings));
        auto& fake = *backend;
        attach(std::move(backend));
        return fake;
    }

    // Setup as the run does it, then this run's shutter.
    void configure(std::uint16_t shutter) {
        ::testing::internal::CaptureStdout();
        CameraSettings settings;
        ASSERT_EQ(setup_camera(camera, settings), 0);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(
            printed.find("Camera SetVideoMode status = 0\nCamera SetVideoFrameRate status = 0"),
            std::string::npos)
            << printed;
        ASSERT_EQ(camera.control(Feature::shutter).set_value(shutter, 0), 0);
    }
};

TEST_F(Genicam, SetupLandsInTheCamerasFeatures) {
    auto& fake = attach_fake();
    configure(SHUTTER_10_MS);
    // What the camera reported back is in the trace, after the call that set it.
    const std::vector<std::string> lines = trace();
    const auto after = [&](const std::string& call, std::size_t n = 1) {
        const auto at = std::find(lines.begin(), lines.end(), call);
        return at != lines.end() && lines.end() - at > static_cast<long>(n) ? *(at + n)
                                                                            : std::string("(none)");
    };
    EXPECT_EQ(after("camera.init_camera(1) = 0"), "# camera Aravis Fake, serial 1");
    EXPECT_EQ(after("camera.set_video_mode(6) = 0"),
              "# region 640 x 480 + 704 + 784 of the sensor's 2048 x 2048, binning 1 x 1");
    EXPECT_EQ(after("camera.set_video_mode(6) = 0", 2), "# pixel format Mono16: 16-bit samples");
    EXPECT_EQ(after("gain.set_value(0, 0) = 0"), "# gain 0 asked, the camera reports 0");
    EXPECT_EQ(lines.back(), "# exposure 10000 us");
    for (const auto& line : lines) EXPECT_EQ(line.find(" = -"), std::string::npos) << line;
    EXPECT_EQ(camera.bit_depth(), 16);

    ArvCamera* cam = fake.arv_camera();
    GError* error = nullptr;
    EXPECT_EQ(arv_camera_get_pixel_format(cam, &error), ARV_PIXEL_FORMAT_MONO_16);
    gint x, y, width, height;
    arv_camera_get_region(cam, &x, &y, &width, &height, &error);
    // The default region, centred on the fake's 2048 x 2048 sensor.
    EXPECT_EQ(std::vector<gint>({x, y, width, height}), std::vector<gint>({704, 784, 640, 480}));
    EXPECT_EQ(arv_camera_get_acquisition_mode(cam, &error), ARV_ACQUISITION_MODE_CONTINUOUS);
    EXPECT_NEAR(arv_camera_get_frame_rate(cam, &error), 30.0, 0.01);  // a period in whole us
    EXPECT_DOUBLE_EQ(arv_camera_get_exposure_time(cam, &error), 10000.0);
    EXPECT_DOUBLE_EQ(arv_camera_get_gain(cam, &error), 0.0);
    EXPECT_EQ(arv_camera_get_gain_auto(cam, &error), ARV_AUTO_OFF);
    EXPECT_STREQ(arv_camera_get_string(cam, "TriggerMode", &error), "Off");
    EXPECT_EQ(error, nullptr);
    g_clear_error(&error);
}

TEST_F(Genicam, FramesArriveMostSignificantByteFirstAsTheFakeDrawsThem) {
    for (const std::uint16_t shutter : {SHUTTER_10_MS, SHUTTER_1150_US}) {
        auto& fake = attach_fake();
        configure(shutter);
        const double exposure_us = std::round(shutter_register_to_ms(shutter) * 1000.0);
        EXPECT_DOUBLE_EQ(arv_camera_get_exposure_time(fake.arv_camera(), nullptr), exposure_us);
        ASSERT_EQ(camera.start_acquisition(), 0);
        std::uint64_t previous_id = 0;
        for (int frame = 0; frame < 3; ++frame) {
            ASSERT_EQ(camera.acquire_image(), 0);
            const std::uint8_t* raw = camera.raw_data(nullptr);
            const std::uint64_t id = fake.frame_id();
            EXPECT_NE(id, previous_id);
            previous_id = id;
            for (int y = 0; y < IMAGE_HEIGHT; y += 7) {
                for (int x = 0; x < IMAGE_WIDTH; ++x) {
                    ASSERT_EQ(sample(raw, x, y), fake_ramp(x, y, id, exposure_us))
                        << x << "," << y << " frame " << id << " shutter " << shutter;
                }
            }
        }
        EXPECT_EQ(camera.stop_acquisition(), 0);
    }
}

TEST_F(Genicam, AverageAndMaximumOfFakeFrames) {
    auto& fake = attach_fake();
    configure(SHUTTER_1150_US);
    ASSERT_EQ(camera.start_acquisition(), 0);
    auto sum = std::make_unique<ClassicSum>();
    image_plane* const frame_sum = &sum->plane;
    std::vector<std::uint64_t> ids;
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(camera.acquire_image(), 0);
        sum->add(camera.raw_data(nullptr));
        ids.push_back(fake.frame_id());
    }
    camera.stop_acquisition();
    scale_image(*frame_sum, *frame_sum, 16.0, 3);

    double expected_max = -1e20;
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        for (int x = 0; x < IMAGE_WIDTH; ++x) {
            double sum = 0;
            for (const auto id : ids) sum += fake_ramp(x, y, id, 1150.0);
            const double expected = (sum * 16.0) / 3;
            ASSERT_EQ((*frame_sum)[y * IMAGE_WIDTH + x], expected) << x << "," << y;
            expected_max = std::max(expected_max, expected);
        }
    }
    EXPECT_EQ(find_max_value(*frame_sum), expected_max);
}

// Regions of the fake camera's 2048 x 2048 sensor, each read back from the camera's own
// features: the default centred, the whole sensor, one at given offsets, and binning.
TEST_F(Genicam, RegionsAreSetAndReadBackFromTheCamera) {
    struct Case {
        RegionRequest request;
        int binning;
        Region expected;
    };
    for (const Case& c : {
             Case{{}, 1, {640, 480, 704, 784}},
             Case{{RegionRequest::Kind::full, 0, 0, 0, 0}, 1, {2048, 2048, 0, 0}},
             Case{{RegionRequest::Kind::at, 100, 60, 12, 34}, 1, {100, 60, 12, 34}},
             Case{{RegionRequest::Kind::at, 64, 32, 0, 0}, 2, {64, 32, 0, 0}},
         }) {
        auto& fake = attach_fake();
        camera.request_format(FormatRequest{c.request, c.binning});
        configure(SHUTTER_10_MS);
        ASSERT_TRUE(camera.format());
        EXPECT_EQ(camera.format()->geometry.region, c.expected);
        gint x = 0, y = 0, width = 0, height = 0, bx = 0, by = 0;
        arv_camera_get_region(fake.arv_camera(), &x, &y, &width, &height, nullptr);
        arv_camera_get_binning(fake.arv_camera(), &bx, &by, nullptr);
        EXPECT_EQ((Region{width, height, x, y}), c.expected);
        EXPECT_EQ(bx, c.binning);
        EXPECT_EQ(by, c.binning);
        ASSERT_EQ(camera.start_acquisition(), 0);
        ASSERT_EQ(camera.acquire_image(), 0);
        const FrameView view = camera.frame();
        EXPECT_EQ(view.width, c.expected.width);
        EXPECT_EQ(view.height, c.expected.height);
        // The fake's ramp is of the frame's own pixels, wherever the region lies.
        const unsigned char* words = camera.raw_data(nullptr);
        EXPECT_EQ(words[2 * (view.pixels() - 1)] << 8 | words[2 * view.pixels() - 1],
                  fake_ramp(c.expected.width - 1, c.expected.height - 1, fake.frame_id(), 10000.0));
        camera.stop_acquisition();
    }
}

// A region the sensor cannot hold is refused at setup with the sensor's size; binning an
// earlier program left is reset to the run's.
TEST_F(Genicam, RegionsTheSensorCannotHoldAreRefusedAndBinningIsReset) {
    auto& fake = attach_fake();
    camera.request_format(FormatRequest{{RegionRequest::Kind::at, 2000, 100, 100, 0}, 1});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    CameraSettings settings;
    setup_camera(camera, settings);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("Camera SetVideoMode status = -3"), std::string::npos) << printed;
    EXPECT_NE(said.find("reaches past the sensor's 2048 x 2048"), std::string::npos) << said;
    EXPECT_FALSE(camera.format());

    arv_camera_set_binning(fake.arv_camera(), 2, 2, nullptr);  // left by an earlier program
    camera.request_format(FormatRequest{});
    configure(SHUTTER_10_MS);
    gint bx = 0, by = 0;
    arv_camera_get_binning(fake.arv_camera(), &bx, &by, nullptr);
    EXPECT_EQ(bx, 1);
    EXPECT_EQ(by, 1);
}

// Aravis's and GLib's own complaints reach standard error as one prefixed line each.
TEST_F(Genicam, LibraryMessagesAreOnePrefixedLineEach) {
    attach_fake();
    ::testing::internal::CaptureStderr();
    gint x = 0;
    arv_camera_get_region(nullptr, &x, &x, &x, &x, nullptr);  // a critical, as a bug would raise
    g_warning("two\nlines");
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("camavg: genicam: arv_camera_get_region: assertion"), std::string::npos)
        << said;
    EXPECT_NE(said.find("camavg: genicam: two lines\n"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
}

TEST_F(Genicam, NoFreeBufferTimesOut) {
    attach_fake({"Fake_1", 0});
    configure(SHUTTER_10_MS);
    ASSERT_EQ(camera.start_acquisition(), 0);
    EXPECT_EQ(camera.acquire_image(), FRAME_TIMEOUT);
    camera.stop_acquisition();
}

// A damaged frame is left out and the wait goes on: every frame too large for its buffer,
// the frame times out, with the reason in words.
TEST_F(Genicam, FramesThatDoNotFitTheirBufferAreDroppedUntilTheFrameTimesOut) {
    auto& fake = attach_fake({"Fake_1", 2, 1000});
    configure(SHUTTER_10_MS);
    ASSERT_EQ(camera.start_acquisition(), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(camera.acquire_image(), FRAME_TIMEOUT);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(fake.frames_dropped(), 1u);
    EXPECT_NE(err.find("dropped: the frame did not fit the buffer"), std::string::npos) << err;
    // One line for the first, one that counts the rest.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    camera.stop_acquisition();
}

// A cancelled run ends a frame's wait at once, not at the frame's deadline.
TEST_F(Genicam, CancelledRunEndsTheFramesWait) {
    attach_fake({"Fake_1", 0});  // no buffers: no frame ever arrives
    configure(SHUTTER_10_MS);
    ASSERT_EQ(camera.start_acquisition(), 0);
    std::chrono::milliseconds waited{};
    EXPECT_EQ(acquire_cancelled_after(std::chrono::milliseconds(100), waited), FRAME_TIMEOUT);
    EXPECT_LT(waited.count(), 800);  // the frame's deadline is 1.04 s away
    camera.stop_acquisition();
}

TEST_F(Genicam, UnknownDeviceFailsTheLinkCheck) {
    attach_fake({"Fake_9"});
    ::testing::internal::CaptureStderr();
    EXPECT_NE(camera.check_link(), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("camavg: genicam: "),
              std::string::npos);
    EXPECT_NE(camera.start_acquisition(), 0);
}

// Which interfaces take part decides whether anything is sent on the machine's networks.
TEST(GenicamOpenPlan, AddressesAndTheFakeNeedNoDiscoveryAndNothingElseEnablesTheFake) {
    using By = genicam::OpenPlan::By;
    struct Case {
        const char* id;
        By by;
        bool gige;
        bool fake;
    };
    for (const Case& c : {
             Case{"", By::discovery, true, false},
             Case{"Fake_1", By::fake, false, true},
             Case{"Aravis-Fake-GV01", By::discovery, true, false},
             Case{"GV01", By::discovery, true, false},
             Case{"The Imaging Source-12345678", By::discovery, true, false},
             Case{"127.0.0.1", By::address, false, false},
         }) {
        const genicam::OpenPlan plan = genicam::plan_open(c.id);
        EXPECT_EQ(plan.by, c.by) << c.id;
        EXPECT_EQ(plan.gige_interface, c.gige) << c.id;
        EXPECT_EQ(plan.fake_interface, c.fake) << c.id;
    }
}

// A GigE Vision camera is named by one unicast IPv4 address; anything else is refused with
// what to give instead, before anything is sent.
TEST(GenicamDeviceId, OnlyUnicastIpv4AddressesAndDeviceIdsAreAccepted) {
    struct Case {
        const char* id;
        const char* problem;  // nullptr: accepted
    };
    for (const Case& c : {
             Case{"192.168.1.20", nullptr},
             Case{"127.0.0.1", nullptr},
             Case{"Fake_1", nullptr},
             Case{"The Imaging Source-12345678", nullptr},
             Case{"0.0.0.0", "is no camera's address"},
             Case{"239.1.2.3", "is a multicast address"},
             Case{"255.255.255.255", "is the broadcast address"},
             Case{"fe80::1", "GigE Vision here is IPv4 only"},
             Case{"::1", "GigE Vision here is IPv4 only"},
             Case{"camera.lab.example.org", "looks like a host name: give the camera's IPv4"},
             Case{"192.168.1", "looks like a host name"},
         }) {
        std::string problem;
        const bool accepted = genicam::check_device_id(c.id, problem);
        EXPECT_EQ(accepted, c.problem == nullptr) << c.id << ": " << problem;
        if (c.problem != nullptr) {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.id << ": " << problem;
        }
    }
}

TEST(GenicamEndToEnd, AnAddressThatNamesNoCameraIsAUsageError) {
    TempDir dir;
    ProcessOptions options;
    options.working_dir = dir.path();
    const auto r =
        run_process(std::getenv("CAMAVG_EXE"), {"--camera", "genicam:224.0.0.1"}, options);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("camavg: --camera genicam: '224.0.0.1' is a multicast address"),
              std::string::npos)
        << r.err;
}

// An exposure the camera cannot take ends the run with nothing stored: one without an
// exposure time (4000), 0, and times below (5 us) and above (65 s) the fake's 10 us ... 10 s.
TEST(GenicamEndToEnd, RefusedExposureEndsTheRunWithNothingStored) {
    for (const char* shutter : {"4000", "0", "5", "3323"}) {
        TempDir dir;
        ProcessOptions options;
        options.working_dir = dir.path();
        const auto r = run_process(std::getenv("CAMAVG_EXE"),
                                   {"--camera", "genicam:Fake_1", "-s", shutter}, options);
        EXPECT_EQ(r.exit_status, 1) << shutter << r.err;
        EXPECT_NE(r.err.find(std::string("camavg: the camera refused shutter.set_value(") +
                             shutter + ", 0): -3 (invalid value)"),
                  std::string::npos)
            << r.err;
        if (std::string(shutter) == "3323") {
            EXPECT_NE(r.err.find("an exposure of 65000000 us is outside the camera's range 10 "
                                 "... 10000000 us"),
                      std::string::npos)
                << r.err;
        }
        EXPECT_EQ(r.out.find("maximum value"), std::string::npos);
        EXPECT_EQ(dir.listing(), "");
    }
}

TEST(GenicamEndToEnd, AveragedImageOfTheFakeCamera) {
    TempDir dir;
    ProcessOptions options;
    options.working_dir = dir.path();
    const auto r = run_process(std::getenv("CAMAVG_EXE"),
                               {"--camera", "genicam:Fake_1", "-s", "565", "-n", "1"}, options);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err.find("simulated"), std::string::npos);  // a real stack, not the sim

    // One frame of 16-bit samples, times 1: find the frame id from the first row (the scale maps
    // several ramp values to one count), then check every pixel and the reported maximum.
    const double exposure_us = 1150.0;
    const DecodedPng png = read_png(dir / "test.png");
    ASSERT_EQ(png.samples.size(), IMAGE_PIXELS);
    std::uint64_t id = 0;
    for (std::uint64_t candidate = 1; candidate < 65536; ++candidate) {
        bool row_matches = true;
        for (int x = 0; x < IMAGE_WIDTH && row_matches; ++x) {
            row_matches = fake_ramp(x, 0, candidate, exposure_us) == png.samples[x];
        }
        if (row_matches) {
            id = candidate;
            break;
        }
    }
    ASSERT_NE(id, 0u);
    int max = 0;
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        for (int x = 0; x < IMAGE_WIDTH; ++x) {
            const int expected = fake_ramp(x, y, id, exposure_us);
            ASSERT_EQ(png.samples[y * IMAGE_WIDTH + x], expected) << x << "," << y;
            max = std::max(max, expected);
        }
    }
    char line[160];
    std::snprintf(line, sizeof line,
                  "maximum value of pixels in the image is %d.000000,\nif it >= 1*65535=65535 "
                  "image is saturated\n",
                  max);
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("camavg: the camera delivers 16-bit samples; the image holds 1 x the "
                         "average\n"),
              std::string::npos)
        << r.err;
}

}  // namespace
