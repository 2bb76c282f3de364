// The iidc backend through the real libdc1394, against the simulated USB IIDC camera.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <cstdlib>

#include "child_process.h"
#include "classic_frame.h"
#include "expected_output.h"
#include "frame_accumulator.h"
#include "iidc_camera.h"
#include "png_reader.h"
#include "setup.h"
#include "simulated_usb_camera.h"
#include "temp_dir.h"
#include "traced_camera.h"

namespace {

using usb_camera::Fault;

constexpr std::uint32_t ON = 0x02000000;    // feature control: on/off bit
constexpr std::uint32_t AUTO = 0x01000000;  // feature control: automatic mode bit

std::uint32_t feature_register(Feature feature) {
    return usb_camera::command_register(usb_camera::REG_FEATURE_BASE +
                                        4 * static_cast<std::uint32_t>(feature));
}

class Iidc : public TracedCamera {
  protected:
    void attach_usb_camera(Fault fault = Fault::none) {
        usb_camera::reset(fault);
        attach(std::make_unique<iidc::IidcCamera>());
    }

    // Setup as the run does it; returns what it printed.
    std::string run_setup(int expected_result = 0) {
        ::testing::internal::CaptureStdout();
        CameraSettings settings;
        EXPECT_EQ(setup_camera(camera, settings), expected_result);
        return ::testing::internal::GetCapturedStdout();
    }

    void start_with_shutter(std::uint16_t shutter) {
        EXPECT_NE(run_setup().find("Camera SetVideoFrameRate status = 0\n"), std::string::npos);
        ASSERT_EQ(camera.control(Feature::shutter).set_value(shutter, 0), 0);
        ASSERT_EQ(camera.start_acquisition(), 0);
    }
};

TEST_F(Iidc, SetupLandsInTheCamerasRegisters) {
    attach_usb_camera();
    EXPECT_EQ(run_setup(), SETUP_OUTPUT);
    for (const auto& line : trace()) {
        // Only the absolute brightness value fails: this camera has no absolute control.
        if (line.find("set_value_absolute") == std::string::npos) {
            EXPECT_EQ(line.find(" = -"), std::string::npos) << line;
        }
    }

    EXPECT_EQ(usb_camera::command_register(usb_camera::REG_VIDEO_FORMAT) >> 29, 0u);
    EXPECT_EQ(usb_camera::command_register(usb_camera::REG_VIDEO_MODE) >> 29, 6u);
    EXPECT_EQ(usb_camera::command_register(usb_camera::REG_FRAME_RATE) >> 29, 4u);
    const std::uint32_t iso = usb_camera::command_register(usb_camera::REG_ISO_DATA);
    EXPECT_EQ((iso >> 24) & 0x3, 2u);  // S400
    EXPECT_EQ(iso & 0x8000, 0u);       // legacy operation mode
    EXPECT_EQ(feature_register(Feature::brightness) & (ON | AUTO), 0u);
    EXPECT_EQ(feature_register(Feature::auto_exposure) & (ON | AUTO), 0u);
    EXPECT_EQ(feature_register(Feature::gain) & (ON | AUTO), ON);
    EXPECT_EQ(feature_register(Feature::gain) & 0xFFF, 0u);
    EXPECT_EQ(feature_register(Feature::shutter) & (ON | AUTO), ON);
    EXPECT_EQ(feature_register(Feature::shutter) & 0xFFF, 550u);
    EXPECT_EQ(feature_register(Feature::trigger) & ON, 0u);
    EXPECT_EQ((feature_register(Feature::trigger) >> 16) & 0xF, 0u);
    EXPECT_EQ(usb_camera::command_register(usb_camera::REG_ISO_EN), 0u);  // not yet sending

    // Values beyond the feature's range are refused, not cut to 12 bits.
    EXPECT_EQ(camera.control(Feature::gain).set_value(2000, 0), status::invalid_value);
    EXPECT_EQ(feature_register(Feature::gain) & 0xFFF, 0u);
}

TEST_F(Iidc, FramesArriveByteExactAndAverage) {
    attach_usb_camera();
    start_with_shutter(300);
    EXPECT_EQ(feature_register(Feature::shutter) & 0xFFF, 300u);
    EXPECT_NE(usb_camera::command_register(usb_camera::REG_ISO_EN) & 0x80000000u, 0u);

    auto sum = std::make_unique<ClassicSum>();
    image_plane* const frame_sum = &sum->plane;
    constexpr int FRAMES = 5;  // more than the four DMA buffers: frames go back to the camera
    for (int f = 0; f < FRAMES; ++f) {
        ASSERT_EQ(camera.acquire_image(), 0) << f;
        const unsigned char* raw = camera.raw_data(nullptr);
        for (int y = 0; y < IMAGE_HEIGHT; ++y) {
            for (int x = 0; x < IMAGE_WIDTH; ++x) {
                const std::size_t k = static_cast<std::size_t>(y) * IMAGE_WIDTH + x;
                const std::uint16_t v = usb_camera::sample(f, x, y);
                ASSERT_EQ(raw[2 * k], v >> 8) << f << ": " << x << "," << y;
                ASSERT_EQ(raw[2 * k + 1], v & 0xFF) << f << ": " << x << "," << y;
            }
        }
        sum->add(raw);
    }
    EXPECT_EQ(camera.stop_acquisition(), 0);
    EXPECT_EQ(usb_camera::command_register(usb_camera::REG_ISO_EN), 0u);

    scale_image(*frame_sum, *frame_sum, 16.0, FRAMES);
    for (int y = 0; y < IMAGE_HEIGHT; y += 3) {
        for (int x = 0; x < IMAGE_WIDTH; ++x) {
            double sum = 0;
            for (int f = 0; f < FRAMES; ++f) sum += usb_camera::sample(f, x, y);
            ASSERT_EQ((*frame_sum)[y * IMAGE_WIDTH + x], (sum * 16.0) / FRAMES) << x << "," << y;
        }
    }
}

TEST_F(Iidc, StalledCameraTimesOutAfterTheExposureAndAMargin) {
    attach_usb_camera(Fault::stall);
    start_with_shutter(20);
    const auto& backend = *static_cast<iidc::IidcCamera*>(camera.backend());
    EXPECT_GE(backend.frame_timeout_ms(), 1000);  // at least a second past the exposure
    EXPECT_LE(backend.frame_timeout_ms(), 1100);
    EXPECT_EQ(camera.acquire_image(), FRAME_TIMEOUT);
    EXPECT_EQ(camera.stop_acquisition(), 0);
}

// A cancelled run ends the wait on a stalled camera at once, not at the frame's deadline.
TEST_F(Iidc, CancelledRunEndsTheFramesWait) {
    attach_usb_camera(Fault::stall);
    start_with_shutter(20);
    std::chrono::milliseconds waited{};
    EXPECT_EQ(acquire_cancelled_after(std::chrono::milliseconds(100), waited), FRAME_TIMEOUT);
    EXPECT_LT(waited.count(), 800);  // the deadline is 1 s away
    EXPECT_EQ(camera.stop_acquisition(), 0);
}

TEST_F(Iidc, DamagedTransfersAreFailures) {
    for (const Fault fault : {Fault::transfer_error, Fault::short_frame}) {
        attach_usb_camera(fault);
        start_with_shutter(20);
        ::testing::internal::CaptureStderr();
        const int status = camera.acquire_image();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(status, 0);
        EXPECT_NE(status, FRAME_TIMEOUT);
        EXPECT_NE(err.find("camavg: "), std::string::npos);
        EXPECT_EQ(camera.stop_acquisition(), 0);
    }
}

TEST_F(Iidc, NoCameraOrNoUsableBusFailsTheLinkCheck) {
    for (const Fault fault : {Fault::absent, Fault::init_fails}) {
        attach_usb_camera(fault);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run_setup(1), "Camera Checklink failed! \n");
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(trace().size(), 1u);
        EXPECT_NE(camera.start_acquisition(), 0);
    }
}

// Regions, the whole sensor and binning through Format 7: the camera's registers hold the
// region asked for, and the frames are the sensor's samples there.
TEST_F(Iidc, RegionsAndBinningGoThroughFormat7) {
    struct Case {
        RegionRequest region;
        int binning;
        Region expected;
        std::uint32_t mode;
    };
    for (const Case& c : {
             Case{{RegionRequest::Kind::full, 0, 0, 0, 0}, 1, {1280, 960, 0, 0}, 0},
             Case{{RegionRequest::Kind::centred, 320, 240, 0, 0}, 1, {320, 240, 480, 360}, 0},
             Case{{RegionRequest::Kind::at, 64, 32, 8, 6}, 1, {64, 32, 8, 6}, 0},
             Case{{RegionRequest::Kind::full, 0, 0, 0, 0}, 2, {640, 480, 0, 0}, 1},
         }) {
        attach_usb_camera();
        camera.request_format(FormatRequest{c.region, c.binning});
        start_with_shutter(300);
        EXPECT_EQ(usb_camera::command_register(usb_camera::REG_VIDEO_FORMAT) >> 29, 7u);
        EXPECT_EQ(usb_camera::command_register(usb_camera::REG_VIDEO_MODE) >> 29, c.mode);
        ASSERT_TRUE(camera.format());
        EXPECT_EQ(camera.format()->geometry.region, c.expected);
        EXPECT_EQ(camera.format()->geometry.binning, (Binning{c.binning, c.binning}));
        EXPECT_EQ(camera.bit_depth(), 12);
        for (int f = 0; f < 2; ++f) {
            ASSERT_EQ(camera.acquire_image(), 0);
            const FrameView view = camera.frame();
            ASSERT_EQ(view.width, c.expected.width);
            ASSERT_EQ(view.height, c.expected.height);
            for (int y = 0; y < view.height; y += 5) {
                for (int x = 0; x < view.width; ++x) {
                    const std::size_t k = static_cast<std::size_t>(y) * view.width + x;
                    ASSERT_EQ(
                        view.data[2 * k] << 8 | view.data[2 * k + 1],
                        usb_camera::sample(f, c.expected.offset_x + x, c.expected.offset_y + y))
                        << x << "," << y;
                }
            }
        }
        EXPECT_EQ(camera.stop_acquisition(), 0);
    }
}

// Positions and sizes off the camera's units are refused, never moved; an exposure as a time
// needs the absolute shutter control this camera lacks.
TEST_F(Iidc, WhatTheCameraCannotTakeIsRefused) {
    attach_usb_camera();
    camera.request_format(FormatRequest{{RegionRequest::Kind::at, 64, 32, 3, 6}, 1});
    ::testing::internal::CaptureStderr();
    run_setup();
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(camera.format());
    EXPECT_NE(said.find("offset X 3 is not one the camera takes: its offsets are multiples of 4"),
              std::string::npos)
        << said;
    camera.request_format(FormatRequest{{}, 4});
    ::testing::internal::CaptureStderr();
    run_setup();
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("no Format 7 mode that bins 4 x 4"), std::string::npos) << said;
    camera.request_format(FormatRequest{});
    run_setup();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(camera.control(Feature::shutter).set_exposure_us(250.0), status::unsupported);
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("no absolute shutter control"), std::string::npos) << said;
}

// A camera that reports 16-bit data (IIDC 1.31) has its samples taken as 16-bit: the image
// holds the average itself, not 16 x it, and nothing clips.
TEST_F(Iidc, SixteenBitDepthIsTakenFromACameraThatReportsIt) {
    usb_camera::reset(Fault::none, true);
    attach(std::make_unique<iidc::IidcCamera>());
    start_with_shutter(300);
    EXPECT_EQ(camera.bit_depth(), 16);
    EXPECT_EQ(camera.stop_acquisition(), 0);
    usb_camera::reset();
    attach(std::make_unique<iidc::IidcCamera>());
    start_with_shutter(300);
    EXPECT_EQ(camera.bit_depth(), 12);  // one that says nothing keeps the 12-bit rule
    EXPECT_EQ(camera.stop_acquisition(), 0);
}

class IidcEndToEnd : public ::testing::Test {
  protected:
    ProcessResult run(const std::vector<std::string>& args, const char* fault = "") {
        ProcessOptions options;
        options.working_dir = dir.path();
        options.environment.emplace_back("CAMAVG_TEST_USB_CAMERA", fault);
        return run_process(CAMAVG_USB_CAMERA_EXE, args, options);
    }
    TempDir dir;
};

TEST_F(IidcEndToEnd, AveragedImageFromTheDefaultCamera) {
    const auto r = run({"-s", "300", "-n", "4"});  // iidc is the default camera
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Camera_ShutterControl = 300\nN_frames_to_grab = 4\n"
                          "Camera Checklink succeeded. \n",
                          0),
              0u);
    const DecodedPng png = read_png(dir / "test.png");
    ASSERT_EQ(png.samples.size(), IMAGE_PIXELS);
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        for (int x = 0; x < IMAGE_WIDTH; ++x) {
            double sum = 0;
            for (int f = 0; f < 4; ++f) sum += usb_camera::sample(f, x, y);
            ASSERT_EQ(png.samples[y * IMAGE_WIDTH + x], static_cast<int>(sum * 4.0))
                << x << "," << y;
        }
    }
}

TEST_F(IidcEndToEnd, SixteenBitCameraStoresTheAverageItself) {
    const auto r = run({"-s", "300", "-n", "2", "--roi", "full"}, "depth-16");
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("if it >= 1*65535=65535 image is saturated\n"), std::string::npos)
        << r.out;
    const DecodedPng png = read_png(dir / "test.png");
    ASSERT_EQ(png.width, 1280u);
    ASSERT_EQ(png.height, 960u);
    for (int y = 0; y < 960; y += 7) {
        for (int x = 0; x < 1280; ++x) {
            const int expected = static_cast<int>(((3u * x + 5u * y) & 0xFFFF) / 2.0 +
                                                  ((3u * x + 5u * y + 7u) & 0xFFFF) / 2.0);
            ASSERT_EQ(png.samples[static_cast<std::size_t>(y) * 1280 + x], expected)
                << x << "," << y;
        }
    }
}

TEST_F(IidcEndToEnd, NoCameraEndsCleanlyWithNothingStored) {
    const auto r = run({"--camera", "iidc"}, "absent");
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out,
              "Camera_ShutterControl = 20\nN_frames_to_grab = 1\nCamera Checklink failed! \n"
              "problem with taking pictures_1, error= -2\n");
    EXPECT_NE(r.err.find("camavg: iidc: no camera found"), std::string::npos) << r.err;
    EXPECT_EQ(dir.listing(), "");
}

}  // namespace
