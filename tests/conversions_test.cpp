#include "conversions.h"

#include <gtest/gtest.h>

#include "line_ends.h"

#include <cmath>

#include "setup.h"

namespace {

class Conversions : public ::testing::Test {
  protected:
    CameraSettings camera_settings{SETUP_GAIN, SETUP_SHUTTER};
};

TEST_F(Conversions, ShutterRegisterToExposureAcrossEveryRangeBoundary) {
    struct Case {
        int shutter;
        float ms;
    };
    for (const Case c : {
             Case{-5, -0.005f},
             Case{0, 0.0f},
             Case{20, 0.02f},
             Case{500, 0.5f},
             Case{501, 0.51f},
             Case{550, 1.0f},
             Case{1000, 5.5f},
             Case{1001, 5.6f},
             Case{1705, 76.0f},
             Case{1706, 77.0f},
             Case{2399, 770.0f},
             Case{2400, 780.0f},
             Case{2902, 5800.0f},
             Case{2903, 5900.0f},
             Case{3304, 46000.0f},
             Case{3305, 47000.0f},
             Case{3323, 65000.0f},
         }) {
        EXPECT_EQ(shutter_register_to_ms(c.shutter), c.ms) << c.shutter;
    }
    EXPECT_TRUE(std::isnan(shutter_register_to_ms(3324)));
    EXPECT_TRUE(std::isnan(shutter_register_to_ms(65535)));
}

TEST_F(Conversions, ExposureOfTheSetupShutterIsOneMillisecond) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(shutter_to_exposure_ms(camera_settings), 1.0f);
    EXPECT_EQ(unix_line_ends(::testing::internal::GetCapturedStdout()),
              "CCD exposure time = 1.000000 ms \n\n");
}

TEST_F(Conversions, UndefinedExposureIsNaNWithANote) {
    camera_settings.shutter = 4000;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(std::isnan(shutter_to_exposure_ms(camera_settings)));
    EXPECT_EQ(unix_line_ends(::testing::internal::GetCapturedStdout()), "");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("4000"), std::string::npos);
}

TEST_F(Conversions, UnitGainGivesTheQuantumEfficiencyConstant) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(gain_to_effective_qe(camera_settings), 0.0015153812f);
    EXPECT_EQ(unix_line_ends(::testing::internal::GetCapturedStdout()),
              "Camera_GainValue_temp = 1.000000, effectiveQE = 0.001515 \n");
}

TEST_F(Conversions, GainInDecibelsAndLinear) {
    EXPECT_EQ(gain_to_db(0), 0.0f);
    EXPECT_EQ(gain_to_db(100), 3.45f);
    EXPECT_EQ(gain_to_db(-20), static_cast<float>(-20 * 0.0345));

    camera_settings.gain = 100;
    const auto linear = static_cast<float>(std::pow(10.0, static_cast<double>(3.45f) / 20.0));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(gain_to_effective_qe(camera_settings),
              static_cast<float>(double{linear} * double{0.0015153812f}));
    const std::string printed = unix_line_ends(::testing::internal::GetCapturedStdout());
    EXPECT_NE(printed.find("Camera_GainValue_temp = 1.48"), std::string::npos) << printed;
}

}  // namespace
