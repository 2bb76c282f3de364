// The command line of camavg.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "frame_format.h"

struct Options {
    int shutter = 20;  // Camera_ShutterControl: shutter register value for the exposure
    int frames = 1;    // N_frames_to_grab
    bool shutter_given = false;
    std::optional<double> exposure_us;  // --exposure: a time instead of the shutter register
    std::optional<double> gain_db;      // --gain: the gain in dB instead of setup's register
    FormatRequest frame_format;         // --roi and --binning
    std::string output = "test.png";
    std::string format;  // --format: png, tiff or fits; empty: by the extension of output
    std::string camera;  // empty: the build's default camera
    std::optional<std::filesystem::path> scenario;
    std::string noise;       // per-pixel temporal standard deviation, TIFF or FITS
    std::string saturation;  // per-pixel count of saturated frames, PNG or TIFF
    std::string dark;        // a stored mean subtracted from the mean
    std::string flat;        // a stored mean, normalised to its mean, divided out
    bool stats = false;      // a summary on standard error

    // Whether per-pixel sums of squares and saturation counts are kept.
    bool wants_moments() const { return !noise.empty() || !saturation.empty() || stats; }
};

inline constexpr int SHUTTER_MAX = 4095;  // the IIDC shutter register's 12-bit value field

// A time with its unit ("250us", "12.5ms", "2s"; "µs" too) in microseconds; false with what
// is wrong, naming `option`.
bool parse_duration_us(std::string_view text, std::string_view option, double& microseconds,
                       std::string& error);

enum class Command { run, help, version, error };

struct ParsedCommandLine {
    Command command = Command::run;
    Options options;
    std::string error;  // for Command::error: what is wrong, in one line
};

ParsedCommandLine parse_options(int argc, const char* const* argv);

// "usage: camavg [-s SHUTTER] ...", without a line end.
const char* usage_line();

// The --help text.
void print_help(std::FILE* out);
