// Images stored as measurements: 32-bit float (and 16-bit count) TIFF and FITS files with
// the run's metadata, and camavg's own mean files read back for dark and flat correction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame_format.h"
#include "staged_files.h"
#include "stored_file.h"

enum class FileFormat { png, tiff, fits };

struct FileFormatEntry {
    FileFormat format;
    const char* name;                          // as --format takes it
    std::vector<std::string_view> extensions;  // lower case, with the dot
    bool built;                                // its library is in this build
};

// Every format, the one place that lists them.
std::span<const FileFormatEntry> file_formats();
const FileFormatEntry* find_file_format(std::string_view name);
// The format a file name's extension names (case-insensitive); nullptr for none.
const FileFormatEntry* file_format_for(const std::string& path);

// What a stored measurement holds and how it was taken. Values the camera reported back
// where the backend could read them, else the ones asked for.
struct Measurement {
    std::string content;   // "mean", "noise" or "saturated frames"
    std::string unit;      // "counts" or "frames"
    std::string date_obs;  // UTC start of acquisition, ISO 8601
    std::optional<double> exposure_s;
    std::optional<double> gain_db;
    std::optional<int> shutter_register;  // the run's -s, when the exposure was a register
    std::optional<int> gain_register;     // the setup's gain register, when no gain in dB was asked
    Geometry geometry;                    // the samples' size, and where on the sensor they are
    std::string pixel_format;             // the camera's, where it has a GenICam name
    Cfa cfa = Cfa::none;
    long long frames_asked = 0;
    long long frames_averaged = 0;
    long long frames_timed_out = 0;
    int bit_depth = 12;
    int png_scale = 16;  // the PNG holds this times the mean
    std::string camera;  // the --camera name
    std::string vendor;
    std::string model;
    std::string serial;
    std::string software;  // "camavg 0.2.0"
    std::string dark;      // the dark and flat files applied, if any
    std::string flat;
    // How the frames were combined, where not by the plain mean (empty: the mean, and none
    // of the items below is written).
    std::string combine;             // the method's name, "median", "sigma-clip", ...
    std::optional<double> clip_low;  // sigma-clip: thresholds in units of the scale
    std::optional<double> clip_high;
    std::optional<int> clip_iterations;  // sigma-clip: passes at most
    std::optional<int> reject_low;       // minmax: samples dropped at each end
    std::optional<int> reject_high;
    std::optional<long long> rejected_samples;  // over every pixel
    std::string noise_of;  // a noise file's: the samples it is the spread of, where not all
};

// One metadata item: its key in the TIFF Info text, its FITS keyword and comment.
struct MetadataKey {
    const char* info_key;
    const char* fits_keyword;
    const char* comment;
};
std::span<const MetadataKey> metadata_keys();

// "key = value" lines, in metadata_keys() order, for the items the measurement has.
std::string metadata_text(const Measurement& m);

// Whether files of the format can be written now (its library loads); false with the reason.
bool file_format_usable(FileFormat format, std::string& error);

// Writes m.geometry's width x height samples to path as TIFF (ImageJ-compatible) or FITS,
// replacing the destination whole or not at all (output_file.h). Float samples; or 16-bit
// unsigned ones for counts (TIFF only, FITS stores them as 32-bit integers). A failure is
// reported with its stage and the system's reason. With `staging` the complete file is
// handed to it instead of being moved into place.
Stored write_measurement(const std::string& path, FileFormat format, std::span<const float> samples,
                         const Measurement& m, StagedFiles* staging = nullptr);
Stored write_counts(const std::string& path, FileFormat format,
                    std::span<const std::uint16_t> samples, const Measurement& m,
                    StagedFiles* staging = nullptr);

// Stores size bytes at path as the files above are stored: whole or not at all.
Stored store_bytes(const char* path, const std::uint8_t* data, std::size_t size,
                   StagedFiles* staging = nullptr);

// A mean that camavg stored: its samples, its size and where on the sensor it was taken, and
// the registers it was taken with. Files from before the geometry was recorded have no
// offsets or binning.
struct StoredMean {
    std::vector<float> samples;  // width x height
    int width = 0;
    int height = 0;
    std::optional<Region> region;  // with the offsets, where the file records them
    std::optional<Binning> binning;
    std::optional<int> shutter_register;
    std::optional<int> gain_register;
};

// Reads a TIFF or FITS mean that camavg wrote, the format by the name's extension. The file
// is read whole first (input_file.h: a regular file of at most INPUT_FILE_MAX_BYTES), and
// only those bytes go to libtiff or cfitsio. false with the reason when the file cannot be
// read, is not a 32-bit float image of at most 2^28 pixels in one single-page untiled image,
// is not a mean, or holds a register value that is no whole number in int's range.
bool read_stored_mean(const std::string& path, StoredMean& mean, std::string& error);

// The same for a file's bytes in memory.
bool parse_stored_mean(FileFormat format, const std::uint8_t* bytes, std::size_t size,
                       StoredMean& mean, std::string& error);
