// What a complete camera setup prints and the calls it makes, written once for every test.
#pragma once

#include <string>
#include <vector>

// Standard output of a setup that reached every stage with status 0.
inline const std::string SETUP_OUTPUT =
    "Camera Checklink succeeded. \n"
    "Camera InitCamera succeeded. \n\n"
    "Camera SetVideoFormat status = 0\n"
    "Camera SetVideoMode status = 0\n"
    "Camera SetVideoFrameRate status = 0\n\n";

// Every call of a complete setup, in order, as the trace shows it (without durations).
inline const std::vector<std::string> FULL_SETUP_TRACE = {
    "camera.check_link() = 0",
    "camera.refresh_camera_list() = 0",
    "camera.select_camera(0) = 0",
    "camera.init_camera(1) = 0",
    "camera.set_video_format(0) = 0",
    "camera.set_video_mode(6) = 0",
    "camera.set_video_frame_rate(4) = 0",
    "brightness.set_one_push(0) = 0",
    "brightness.set_on_off(0) = 0",
    "brightness.set_auto_mode(0) = 0",
    "brightness.set_abs_control(0) = 0",
    "brightness.set_value_absolute(0) = 0",
    "gain.set_one_push(0) = 0",
    "gain.set_on_off(1) = 0",
    "gain.set_auto_mode(0) = 0",
    "gain.set_value(0, 0) = 0",
    "auto_exposure.set_one_push(0) = 0",
    "auto_exposure.set_on_off(0) = 0",
    "auto_exposure.set_auto_mode(0) = 0",
    "auto_exposure.set_value(0, 0) = 0",
    "shutter.set_one_push(0) = 0",
    "shutter.set_on_off(1) = 0",
    "shutter.set_auto_mode(0) = 0",
    "shutter.set_value(550, 0) = 0",
    "trigger.set_on_off(0) = 0",
    "trigger.set_mode(0, 0) = 0",
};
