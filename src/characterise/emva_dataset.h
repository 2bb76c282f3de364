// An EMVA 1288 dataset: the descriptor file (EMVA1288_Data.txt) that lists, for each
// exposure, the bright or dark images taken at it, and the images it names.
//
// The descriptor is plain text, one entry per line:
//   v 3.0                    the release of the standard the data were taken for
//   n BITS WIDTH HEIGHT      the images' bit depth and size
//   b TEXP_NS PHOTONS        a bright series: exposure in ns, photons per pixel
//   d TEXP_NS                a dark series
//   dc TEXP_NS               a dark-current series (release 4.0 descriptors): dark images
//                            taken only for the dark current, often at long exposures
//   i PATH                   an image of the series above, relative to the descriptor
//   l NAME VALUE             free information about the camera (vendor, model, gain ...)
//   # ...                    a comment
// A series of two images is a temporal step of the photon transfer; a series of more than
// two is a spatial stack, the non-uniformity measurement. Numbers may be written with a
// decimal comma ("4,8").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace emva {

inline constexpr const char* DESCRIPTOR_NAME = "EMVA1288_Data.txt";

// The comment by which camavg marks photon counts that only follow the exposure time.
inline constexpr std::string_view PLACEHOLDER_PHOTONS_NOTE =
    "# photons: placeholders proportional to the exposure time, the light was not calibrated";

// Descriptors larger than this are refused (a real one is some ten kilobytes).
inline constexpr std::uintmax_t MAX_DESCRIPTOR_BYTES = 64u << 20;

struct Series {
    bool dark = false;
    double exposure_ns = 0.0;
    double photons = 0.0;             // per pixel during the exposure; 0 for dark series
    std::vector<std::string> images;  // as written in the descriptor
    int line = 0;                     // of its b or d entry, for messages
    int shutter = -1;  // camavg's "# shutter N" note after its entry: the register; -1: none
    bool dark_current = false;       // a 'dc' series (dark is set too)
    std::vector<std::string> notes;  // lines after its entry that the dataset does not own
                                     // (comments, 'l' lines), written back after its images
    bool stack() const { return images.size() > 2; }
};

// An 'l NAME VALUE' line: what the camera and its operating point were.
struct Label {
    std::string name;
    std::string value;
};

struct Dataset {
    std::string version = "3.0";
    int bits = 0;
    int width = 0;
    int height = 0;
    std::vector<Series> series;
    // Lines before the first series that the dataset does not own ("# ..." comments and 'l'
    // lines), in the order read; written back as they are.
    std::vector<std::string> comments;
    std::vector<Label> labels;         // every 'l' line, wherever it stood
    bool placeholder_photons = false;  // PLACEHOLDER_PHOTONS_NOTE was among the comments
    bool decimal_commas = false;       // some number was written with a decimal comma
};

// Parses descriptor text; false with "line N: what is wrong" otherwise.
bool parse_descriptor(std::string_view text, Dataset& dataset, std::string& error);

// Reads a whole regular file, at most `limit` bytes: false with the system's reason on any
// error (a read error is never taken for the end of the file).
bool read_whole_file(const std::filesystem::path& path, std::uintmax_t limit, std::string& contents,
                     std::string& reason);

// Reads and parses DIR/EMVA1288_Data.txt, or the file itself when given a file.
bool read_descriptor(const std::filesystem::path& path, Dataset& dataset, std::string& error);

// The descriptor text of a dataset: every line it read and does not own comes back. A series
// with a shutter register is followed by its "# shutter N" note.
std::string format_descriptor(const Dataset& dataset);

// An image entry as a path below the dataset's folder: Windows separators become '/'.
std::filesystem::path image_path(const std::filesystem::path& folder, const std::string& entry);

}  // namespace emva
