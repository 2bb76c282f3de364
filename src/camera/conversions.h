// Reporting conversions from the applied register values to physical quantities.
#pragma once

#include "camera_settings.h"

// The highest shutter register value with an exposure time.
inline constexpr int HIGHEST_TIMED_SHUTTER = 3323;

// Gain register value to decibels: gain * 0.0345.
float gain_to_db(int gain);

// Linear gain and effective quantum efficiency for settings.gain. Prints
// "Camera_GainValue_temp = ..., effectiveQE = ..." and returns effectiveQE.
float gain_to_effective_qe(const CameraSettings& settings);

// Exposure time of the CCD in ms for a shutter register value; NaN above 3323, where the
// camera defines no time.
float shutter_register_to_ms(int shutter);

// Exposure time for settings.shutter. Prints "CCD exposure time = ... ms" and returns it;
// above 3323 prints a note on standard error and returns NaN.
float shutter_to_exposure_ms(const CameraSettings& settings);
