#include "setup.h"

#include <gtest/gtest.h>

#include "line_ends.h"

#include "sim_camera.h"
#include "traced_camera.h"

namespace {

const std::vector<std::string> FULL_SETUP_TRACE = {
    "C1394Camera::CheckLink() = 0",
    "C1394Camera::RefreshCameraList() = 0",
    "C1394Camera::SelectCamera(0) = 0",
    "C1394Camera::InitCamera(1) = 0",
    "C1394Camera::SetVideoFormat(0) = 0",
    "C1394Camera::SetVideoMode(6) = 0",
    "C1394Camera::SetVideoFrameRate(4) = 0",
    "C1394Camera::GetCameraControl(0)",
    "C1394CameraControl(0)::SetOnePush(0) = 0",
    "C1394Camera::GetCameraControl(0)",
    "C1394CameraControl(0)::SetOnOff(0) = 0",
    "C1394Camera::GetCameraControl(0)",
    "C1394CameraControl(0)::SetAutoMode(0) = 0",
    "C1394Camera::GetCameraControl(0)",
    "C1394CameraControl(0)::SetAbsControl(0) = 0",
    "C1394Camera::GetCameraControl(0)",
    "C1394CameraControl(0)::SetValueAbsolute(0) = 0",
    "C1394Camera::GetCameraControl(8)",
    "C1394CameraControl(8)::SetOnePush(0) = 0",
    "C1394Camera::GetCameraControl(8)",
    "C1394CameraControl(8)::SetOnOff(1) = 0",
    "C1394Camera::GetCameraControl(8)",
    "C1394CameraControl(8)::SetAutoMode(0) = 0",
    "C1394Camera::GetCameraControl(8)",
    "C1394CameraControl(8)::SetValue(0, 0) = 0",
    "C1394Camera::GetCameraControl(1)",
    "C1394CameraControl(1)::SetOnePush(0) = 0",
    "C1394Camera::GetCameraControl(1)",
    "C1394CameraControl(1)::SetOnOff(0) = 0",
    "C1394Camera::GetCameraControl(1)",
    "C1394CameraControl(1)::SetAutoMode(0) = 0",
    "C1394Camera::GetCameraControl(1)",
    "C1394CameraControl(1)::SetValue(0, 0) = 0",
    "C1394Camera::GetCameraControl(7)",
    "C1394CameraControl(7)::SetOnePush(0) = 0",
    "C1394Camera::GetCameraControl(7)",
    "C1394CameraControl(7)::SetOnOff(1) = 0",
    "C1394Camera::GetCameraControl(7)",
    "C1394CameraControl(7)::SetAutoMode(0) = 0",
    "C1394Camera::GetCameraControl(7)",
    "C1394CameraControl(7)::SetValue(550, 0) = 0",
    "C1394Camera::GetCameraControlTrigger()",
    "C1394CameraControlTrigger::SetOnOff(0) = 0",
    "C1394CameraControlTrigger::SetMode(0, 0) = 0",
};

class Setup : public TracedCamera {
  protected:
    void SetUp() override { camera_settings = {}; }

    // Runs setup, returning its result; its standard output goes to printed.
    int run_setup() {
        ::testing::internal::CaptureStdout();
        const int result = setup_camera();
        printed = unix_line_ends(::testing::internal::GetCapturedStdout());
        return result;
    }

    std::string printed;
};

TEST_F(Setup, FullSequenceConfiguresTheCamera) {
    attach_sim();
    EXPECT_EQ(run_setup(), 0);
    EXPECT_EQ(printed,
              "Camera Checklink succeeded. \n"
              "Camera InitCamera succeeded. \n\n"
              "Camera SetVideoFormat status = 0\n"
              "Camera SetVideoMode status = 0\n"
              "Camera SetVideoFrameRate status = 0\n\n");
    EXPECT_EQ(trace(), FULL_SETUP_TRACE);
    EXPECT_EQ(camera_settings.gain, 0);
    EXPECT_EQ(camera_settings.shutter, 550);

    const auto& sim = *static_cast<sim::SimCamera*>(camera.backend());
    EXPECT_TRUE(sim.initialised());
    EXPECT_FALSE(sim.acquiring());
    EXPECT_EQ(sim.feature(FEATURE_SHUTTER).value, 550);
    EXPECT_EQ(sim.feature(FEATURE_SHUTTER).on, 1);
    EXPECT_EQ(sim.feature(FEATURE_SHUTTER).auto_mode, 0);
    EXPECT_EQ(sim.feature(FEATURE_GAIN).on, 1);
    EXPECT_EQ(sim.feature(FEATURE_BRIGHTNESS).on, 0);
    EXPECT_EQ(sim.feature(FEATURE_AUTO_EXPOSURE).on, 0);
    EXPECT_EQ(sim.feature(FEATURE_TRIGGER_MODE).on, 0);
}

TEST_F(Setup, FailedLinkCheckStopsBeforeAnyOtherCall) {
    attach_sim("status.CheckLink = -1");
    EXPECT_EQ(run_setup(), 1);
    EXPECT_EQ(printed, "Camera Checklink failed! \n");
    EXPECT_EQ(trace(), (std::vector<std::string>{"C1394Camera::CheckLink() = -1"}));
    EXPECT_EQ(camera_settings.shutter, 0);
}

TEST_F(Setup, FailedInitialisationStopsBeforeVideoAndFeatures) {
    attach_sim("status.InitCamera = 7");
    EXPECT_EQ(run_setup(), 1);
    EXPECT_EQ(printed, "Camera Checklink succeeded. \nCamera InitCamera failed! \n");
    std::vector<std::string> expected(FULL_SETUP_TRACE.begin(), FULL_SETUP_TRACE.begin() + 3);
    expected.push_back("C1394Camera::InitCamera(1) = 7");
    EXPECT_EQ(trace(), expected);
}

TEST_F(Setup, VideoStatusesArePrintedAndTheSequenceGoesOn) {
    attach_sim("status.SetVideoFormat = -4\nstatus.SetVideoFrameRate = 12");
    EXPECT_EQ(run_setup(), 0);
    EXPECT_NE(printed.find("Camera SetVideoFormat status = -4\n"
                           "Camera SetVideoMode status = 0\n"
                           "Camera SetVideoFrameRate status = 12\n\n"),
              std::string::npos);
    EXPECT_EQ(trace().size(), FULL_SETUP_TRACE.size());
    EXPECT_EQ(trace().back(), FULL_SETUP_TRACE.back());
    EXPECT_EQ(camera_settings.shutter, 550);
}

}  // namespace
