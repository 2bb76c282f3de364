#include "setup.h"

#include <cstdio>

#include "camera.h"

CameraSettings camera_settings;

namespace {

// Every status line is composed in a buffer of this size and printed with "%s".
constexpr int LINE_BUFFER = 200;

void print_line(const char* text) {
    char line[LINE_BUFFER];
    std::snprintf(line, sizeof line, "%s", text);
    std::printf("%s", line);
}

void print_status_line(const char* format, int status) {
    char line[LINE_BUFFER];
    std::snprintf(line, sizeof line, format, status);
    std::printf("%s", line);
}

C1394CameraControl* control(CAMERA_FEATURE feature) {
    return camera.GetCameraControl(feature);
}

void configure_features() {
    control(FEATURE_BRIGHTNESS)->SetOnePush(0);
    control(FEATURE_BRIGHTNESS)->SetOnOff(0);
    control(FEATURE_BRIGHTNESS)->SetAutoMode(0);
    control(FEATURE_BRIGHTNESS)->SetAbsControl(0);
    control(FEATURE_BRIGHTNESS)->SetValueAbsolute(0.0f);

    camera_settings.gain = SETUP_GAIN;
    control(FEATURE_GAIN)->SetOnePush(0);
    control(FEATURE_GAIN)->SetOnOff(1);
    control(FEATURE_GAIN)->SetAutoMode(0);
    control(FEATURE_GAIN)->SetValue(static_cast<std::uint16_t>(camera_settings.gain), 0);

    control(FEATURE_AUTO_EXPOSURE)->SetOnePush(0);
    control(FEATURE_AUTO_EXPOSURE)->SetOnOff(0);
    control(FEATURE_AUTO_EXPOSURE)->SetAutoMode(0);
    control(FEATURE_AUTO_EXPOSURE)->SetValue(0, 0);

    camera_settings.shutter = SETUP_SHUTTER;
    control(FEATURE_SHUTTER)->SetOnePush(0);
    control(FEATURE_SHUTTER)->SetOnOff(1);
    control(FEATURE_SHUTTER)->SetAutoMode(0);
    control(FEATURE_SHUTTER)->SetValue(static_cast<std::uint16_t>(camera_settings.shutter), 0);
}

}  // namespace

int setup_camera() {
    if (camera.CheckLink() != 0) {
        print_line("Camera Checklink failed! \n");
        return 1;
    }
    print_line("Camera Checklink succeeded. \n");

    camera.RefreshCameraList();
    camera.SelectCamera(0);
    if (camera.InitCamera(1) != 0) {
        print_line("Camera InitCamera failed! \n");
        return 1;
    }
    print_line("Camera InitCamera succeeded. \n\n");

    print_status_line("Camera SetVideoFormat status = %d\n", camera.SetVideoFormat(0));
    print_status_line("Camera SetVideoMode status = %d\n", camera.SetVideoMode(6));
    print_status_line("Camera SetVideoFrameRate status = %d\n\n", camera.SetVideoFrameRate(4));

    configure_features();

    C1394CameraControlTrigger* trigger = camera.GetCameraControlTrigger();
    trigger->SetOnOff(0);
    trigger->SetMode(0, 0);
    return 0;
}
