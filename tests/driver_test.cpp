#include "driver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "image_plane.h"
#include "traced_camera.h"

namespace {

using Driver = TracedCamera;

TEST_F(Driver, TracesEveryCallInOrderInItsOwnForm) {
    attach_sim();
    camera.CheckLink();
    camera.SelectCamera(0);
    camera.InitCamera(1);
    camera.GetCameraControl(FEATURE_SHUTTER)->SetValue(300, 0);
    camera.GetCameraControl(FEATURE_BRIGHTNESS)->SetValueAbsolute(0.0f);
    camera.GetCameraControl(FEATURE_BRIGHTNESS)->SetValueAbsolute(1.5f);
    camera.GetCameraControl(FEATURE_GAIN)->SetValue(65535, 0);
    C1394CameraControlTrigger* trigger = camera.GetCameraControlTrigger();
    trigger->SetOnOff(0);
    trigger->SetMode(0, 0);
    camera.AcquireImage();
    camera.GetRawData(nullptr);
    EXPECT_EQ(trace(), (std::vector<std::string>{
                           "C1394Camera::CheckLink() = 0",
                           "C1394Camera::SelectCamera(0) = 0",
                           "C1394Camera::InitCamera(1) = 0",
                           "C1394Camera::GetCameraControl(7)",
                           "C1394CameraControl(7)::SetValue(300, 0) = 0",
                           "C1394Camera::GetCameraControl(0)",
                           "C1394CameraControl(0)::SetValueAbsolute(0) = 0",
                           "C1394Camera::GetCameraControl(0)",
                           "C1394CameraControl(0)::SetValueAbsolute(1.5) = 0",
                           "C1394Camera::GetCameraControl(8)",
                           "C1394CameraControl(8)::SetValue(65535, 0) = -3",
                           "C1394Camera::GetCameraControlTrigger()",
                           "C1394CameraControlTrigger::SetOnOff(0) = 0",
                           "C1394CameraControlTrigger::SetMode(0, 0) = 0",
                           "C1394Camera::AcquireImage() = -5",
                           "C1394Camera::GetRawData(null)",
                       }));
}

TEST_F(Driver, ControlsAndFramesAreAlwaysUsable) {
    attach_sim();
    // An unknown feature still has a control; its calls fail.
    C1394CameraControl* unknown = camera.GetCameraControl(static_cast<CAMERA_FEATURE>(99));
    ASSERT_NE(unknown, nullptr);
    EXPECT_NE(unknown->SetValue(1, 0), 0);
    EXPECT_NE(camera.GetCameraControl(static_cast<CAMERA_FEATURE>(-1))->SetOnOff(1), 0);

    // Before the first frame the current frame is all zero.
    unsigned long length = 0;
    const unsigned char* frame = camera.GetRawData(&length);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(length, FRAME_BYTES);
    EXPECT_TRUE(std::all_of(frame, frame + FRAME_BYTES, [](unsigned char b) { return b == 0; }));
}

TEST_F(Driver, WithoutABackendEveryCallFailsAndFramesAreZero) {
    EXPECT_NE(camera.CheckLink(), 0);
    EXPECT_NE(camera.StartImageAcquisition(), 0);
    EXPECT_NE(camera.GetCameraControlTrigger()->SetMode(0, 0), 0);
    const unsigned char* frame = camera.GetRawData(nullptr);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame[FRAME_BYTES - 1], 0);
}

}  // namespace
