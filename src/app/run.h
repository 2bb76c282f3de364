// One run of camavg, from the command line to the stored image.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "options.h"

inline constexpr int EXIT_IMAGE_STORED = 0;
inline constexpr int EXIT_ACQUISITION_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// A message with its control bytes escaped, so that a file name or a scenario line cannot
// write to the terminal.
std::string printable(const std::string& text);

// Opens the file that CAMAVG_TRACE names, if any, for the camera's trace (trace stays null
// without it). false with the reason when it cannot be written or is one of the run's
// destinations (`image` among them, named so in the message).
bool open_camera_trace(const std::vector<std::string>& destinations, const std::string& image,
                       std::FILE*& trace, std::string& error);

// Parses the command line, sets up the camera backend and the trace, and runs.
int camavg_main(int argc, const char* const* argv);

// The capture sequence on the already chosen camera: setup, shutter, acquisition,
// averaging, the saturation report and the image.
int capture_run(const Options& options);
