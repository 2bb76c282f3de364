// The command line of camavg.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "combine_method.h"
#include "frame_format.h"

// The memory a combine's frames may take by default: less where the address space is 32-bit.
inline constexpr std::uint64_t DEFAULT_MEMORY_BYTES =
    sizeof(void*) >= 8 ? std::uint64_t{1} << 30 : std::uint64_t{256} << 20;
inline constexpr std::uint64_t MEMORY_MIN_BYTES = std::uint64_t{1} << 20;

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
    CombineRequest combine;  // --combine: how the frames become one value per pixel
    // --memory: the frames a combine keeps stay in memory up to this, beyond it in a
    // temporary file beside the output.
    std::uint64_t memory_bytes = DEFAULT_MEMORY_BYTES;
    std::string rejected;  // per-pixel count of samples a combine rejected, PNG or TIFF

    // Whether per-pixel sums of squares and saturation counts are kept.
    bool wants_moments() const { return !noise.empty() || !saturation.empty() || stats; }
    // Whether the frames are kept for a combine (every method but the mean).
    bool keeps_frames() const { return combine.keeps_frames(); }
};

inline constexpr int SHUTTER_MAX = 4095;  // the IIDC shutter register's 12-bit value field

// A size in bytes, whole, with an optional binary unit: "64M", "1G", "512KiB", "1048576".
// false with what is wrong, naming `option`.
bool parse_size(std::string_view text, std::string_view option, std::uint64_t& bytes,
                std::string& error);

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

// A command-line word as an option's name and, written "--name=value", its value.
struct OptionWord {
    std::string_view name;
    std::optional<std::string_view> value;
};
OptionWord split_option_word(std::string_view arg);

// "usage: camavg [-s SHUTTER] ...", without a line end.
const char* usage_line();

// The --help text.
void print_help(std::FILE* out);
