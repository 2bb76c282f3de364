// An EMVA 1288 dataset: the descriptor file (EMVA1288_Data.txt) that lists, for each
// exposure, the bright or dark images taken at it, and the images it names.
//
// The descriptor is plain text, one entry per line:
//   v 3.0                    the release of the standard the data were taken for
//   n BITS WIDTH HEIGHT      the images' bit depth and size
//   b TEXP_NS PHOTONS        a bright series: exposure in ns, photons per pixel
//   d TEXP_NS                a dark series
//   i PATH                   an image of the series above, relative to the descriptor
//   l NAME VALUE             free information about the camera
//   # ...                    a comment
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

struct Series {
    bool dark = false;
    double exposure_ns = 0.0;
    double photons = 0.0;             // per pixel during the exposure; 0 for dark series
    std::vector<std::string> images;  // as written in the descriptor
    int line = 0;                     // of its b or d entry, for messages
    int shutter = -1;  // camavg's "# shutter N" note after its entry: the register; -1: none
};

struct Dataset {
    std::string version = "3.0";
    int bits = 0;
    int width = 0;
    int height = 0;
    std::vector<Series> series;
    std::vector<std::string> comments;  // "# ..." lines in the order read, before the series
    bool placeholder_photons = false;   // PLACEHOLDER_PHOTONS_NOTE was among the comments
};

// Parses descriptor text; false with "line N: what is wrong" otherwise.
bool parse_descriptor(std::string_view text, Dataset& dataset, std::string& error);

// Reads and parses DIR/EMVA1288_Data.txt, or the file itself when given a file.
bool read_descriptor(const std::filesystem::path& path, Dataset& dataset, std::string& error);

// The descriptor text of a dataset; a series with a shutter register is followed by its
// "# shutter N" note.
std::string format_descriptor(const Dataset& dataset);

// An image entry as a path below the dataset's folder: Windows separators become '/'.
std::filesystem::path image_path(const std::filesystem::path& folder, const std::string& entry);

// One image as 16-bit samples, row-major. PNG (8 or 16-bit grey) and, where libtiff is
// built in, TIFF (8 or 16-bit unsigned grey, strips). The size must be width x height.
bool read_image(const std::filesystem::path& path, int width, int height,
                std::vector<std::uint16_t>& samples, std::string& error);

}  // namespace emva
