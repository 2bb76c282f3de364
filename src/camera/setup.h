// Bringing the camera to the one configuration the tool uses: the classic register sequence,
// whose printed lines and calls every run keeps.
#pragma once

#include <optional>

#include "camera_settings.h"
#include "driver.h"

inline constexpr int SETUP_GAIN = 0;
inline constexpr int SETUP_SHUTTER = 550;

// Checks the link, selects and initialises the first camera, sets the run's frame format
// (video format 0, mode 6: 640 x 480 16-bit monochrome unless the camera was asked for
// another region) at 30 frames per second, switches brightness and auto exposure off, puts
// gain and shutter under fixed manual values and switches triggering off, printing a line
// per stage and recording the registers in settings. Returns 0 when the whole sequence ran,
// 1 when the link check or the initialisation failed (nothing later is done then).
int setup_camera(Camera& camera, CameraSettings& settings);

// One line on standard error for the camera's most recent call, which returned the failure
// status: "camavg: the camera refused gain.set_value(0, 0): -3 (invalid value)".
void report_refused_call(const Camera& camera, int status);

// A run's exposure (a time, else the shutter register) and, if given, its gain, set on the
// camera: nullptr when both were taken, else the setting refused ("exposure" or "gain"),
// whose refusal report_refused_call has already printed.
const char* apply_exposure_and_gain(Camera& camera, const std::optional<double>& exposure_us,
                                    int shutter, const std::optional<double>& gain_db);
