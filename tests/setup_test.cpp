#include "setup.h"

#include <gtest/gtest.h>

#include "expected_output.h"
#include "line_ends.h"

#include "sim_camera.h"
#include "traced_camera.h"

namespace {

class Setup : public TracedCamera {
  protected:
    // Runs setup, returning its result; its standard output goes to printed, its standard
    // error to complaints.
    int run_setup() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const int result = setup_camera(camera, camera_settings);
        complaints = ::testing::internal::GetCapturedStderr();
        printed = unix_line_ends(::testing::internal::GetCapturedStdout());
        return result;
    }

    std::string printed;
    std::string complaints;
    CameraSettings camera_settings;
};

TEST_F(Setup, FullSequenceConfiguresTheCamera) {
    attach_sim();
    EXPECT_EQ(run_setup(), 0);
    EXPECT_EQ(printed, SETUP_OUTPUT);
    EXPECT_EQ(trace(), FULL_SETUP_TRACE);
    EXPECT_EQ(complaints, "");
    EXPECT_EQ(camera_settings.gain, 0);
    EXPECT_EQ(camera_settings.shutter, 550);

    // What the calls came to in physical units: the register 550 is 1 ms, gain 0 is 0 dB,
    // every automatic off, triggering off, and the default frame configured.
    const auto& sim = *static_cast<sim::SimCamera*>(camera.backend());
    EXPECT_TRUE(sim.opened());
    EXPECT_FALSE(sim.acquiring());
    EXPECT_EQ(sim.exposure_us(), 1000.0);
    EXPECT_EQ(sim.gain_db(), 0.0);
    EXPECT_TRUE(sim.automatic_off(Automatic::exposure));
    EXPECT_TRUE(sim.automatic_off(Automatic::gain));
    EXPECT_TRUE(sim.automatic_off(Automatic::black_level));
    EXPECT_FALSE(sim.trigger_on());
    EXPECT_EQ(camera.state(), Camera::State::configured);
    ASSERT_TRUE(camera.format());
    EXPECT_EQ(camera.format()->geometry, (Geometry{Region{640, 480, 0, 0}, Binning{1, 1}}));
}

TEST_F(Setup, FailedLinkCheckStopsBeforeAnyOtherCall) {
    attach_sim("status.camera.check_link = -1");
    EXPECT_EQ(run_setup(), 1);
    EXPECT_EQ(printed, "Camera Checklink failed! \n");
    EXPECT_EQ(trace(), (std::vector<std::string>{"camera.check_link() = -1"}));
    EXPECT_EQ(complaints, "camavg: the camera refused camera.check_link(): -1 (failed)\n");
    EXPECT_EQ(camera_settings.shutter, 0);
}

TEST_F(Setup, FailedInitialisationStopsBeforeVideoAndFeatures) {
    attach_sim("status.camera.init_camera = 7");
    EXPECT_EQ(run_setup(), 1);
    EXPECT_EQ(printed, "Camera Checklink succeeded. \nCamera InitCamera failed! \n");
    std::vector<std::string> expected(FULL_SETUP_TRACE.begin(), FULL_SETUP_TRACE.begin() + 3);
    expected.push_back("camera.init_camera(1) = 7");
    EXPECT_EQ(trace(), expected);
}

TEST_F(Setup, VideoStatusesArePrintedAndTheSequenceGoesOn) {
    attach_sim("status.camera.set_video_format = -4\nstatus.camera.set_video_frame_rate = 12");
    EXPECT_EQ(run_setup(), 0);
    EXPECT_NE(printed.find("Camera SetVideoFormat status = -4\n"
                           "Camera SetVideoMode status = 0\n"
                           "Camera SetVideoFrameRate status = 12\n\n"),
              std::string::npos);
    EXPECT_EQ(trace().size(), FULL_SETUP_TRACE.size());
    EXPECT_EQ(trace().back(), FULL_SETUP_TRACE.back());
    EXPECT_EQ(camera_settings.shutter, 550);
    EXPECT_EQ(complaints,
              "camavg: the camera refused camera.set_video_format(0): -4 (unsupported)\n"
              "camavg: the camera refused camera.set_video_frame_rate(4): 12 (unknown status)\n");
}

// A refused feature setting is never silent; "unsupported" on a feature only says the camera
// lacks it, which setup can do without.
TEST_F(Setup, RefusedFeatureCallsAreReportedButMissingFeaturesAreNot) {
    attach_sim(
        "status.gain.set_value = -3\n"
        "status.brightness.set_abs_control = -4\n"
        "status.trigger.set_mode = -1\n");
    EXPECT_EQ(run_setup(), 0);
    EXPECT_EQ(printed, SETUP_OUTPUT);
    EXPECT_EQ(complaints,
              "camavg: the camera refused gain.set_value(0, 0): -3 (invalid value)\n"
              "camavg: the camera refused trigger.set_mode(0, 0): -1 (failed)\n");
}

}  // namespace
