// Bringing the camera to the one configuration the tool uses.
#pragma once

// The gain and shutter register values that setup applied; both zero before setup.
struct CameraSettings {
    int gain = 0;
    int shutter = 0;
};

extern CameraSettings camera_settings;

inline constexpr int SETUP_GAIN = 0;
inline constexpr int SETUP_SHUTTER = 550;

// Checks the link, selects and initialises the first camera, sets 640 x 480 16-bit
// monochrome at 30 frames per second, switches brightness and auto exposure off, puts
// gain and shutter under fixed manual values and switches triggering off, printing a line
// per stage. Returns 0 when the whole sequence ran, 1 when the link check or the
// initialisation failed (nothing later is done then).
int setup_camera();

// One line on standard error for the camera's most recent call, which returned the failure
// status: "camavg: the camera refused gain.set_value(0, 0): -3 (invalid value)".
void report_refused_call(int status);
