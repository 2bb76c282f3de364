// What the camera delivers, chosen at run time: where the frames come from on the sensor
// (region and binning), their pixel format and the bits a sample carries. The camera layer
// works out a format from a run's request; the arithmetic and the files size themselves
// from it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pixel_format.h"

// The frame of a plain run when no region is asked for.
inline constexpr int DEFAULT_WIDTH = 640;
inline constexpr int DEFAULT_HEIGHT = 480;

// A region of the sensor, in pixels of the frames the camera delivers, that is after
// binning, as GenICam counts its Width, Height, OffsetX and OffsetY.
struct Region {
    int width = 0;
    int height = 0;
    int offset_x = 0;
    int offset_y = 0;

    std::size_t pixels() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }
    bool operator==(const Region&) const = default;
};

// Sensor pixels summed or averaged into one pixel of the frame, horizontally and vertically.
struct Binning {
    int horizontal = 1;
    int vertical = 1;
    bool operator==(const Binning&) const = default;
};

// Where a frame comes from on the sensor.
struct Geometry {
    Region region{DEFAULT_WIDTH, DEFAULT_HEIGHT, 0, 0};
    Binning binning;

    int width() const { return region.width; }
    int height() const { return region.height; }
    std::size_t pixels() const { return region.pixels(); }
    bool operator==(const Geometry&) const = default;
};

// What the camera delivers.
struct FrameFormat {
    Geometry geometry;
    // As the camera sends it; nullptr where the backend has its own layout (IIDC's MONO16 and
    // the simulated camera send big-endian 16-bit words).
    const PixelFormat* pixel_format = nullptr;
    int bit_depth = 12;  // a sample's values run from 0 to 2^bit_depth - 1
    Cfa cfa = Cfa::none;

    int width() const { return geometry.width(); }
    int height() const { return geometry.height(); }
    std::size_t pixels() const { return geometry.pixels(); }
};

// The region a run asks for: centred on the sensor (the default, 640 x 480), the whole
// sensor, or at given offsets.
struct RegionRequest {
    enum class Kind { centred, full, at };
    Kind kind = Kind::centred;
    int width = DEFAULT_WIDTH;
    int height = DEFAULT_HEIGHT;
    int offset_x = 0;  // for Kind::at
    int offset_y = 0;
    bool operator==(const RegionRequest&) const = default;
};

struct FormatRequest {
    RegionRequest region;
    int binning = 1;  // the same horizontally and vertically
};

// Reads "WxH+X+Y", "WxH" (centred) or "full". false with what is wrong.
bool parse_region(std::string_view text, RegionRequest& request, std::string& error);

// "640 x 480 + 8 + 16".
std::string describe_region(const Region& region);
// "640 x 480, centred", "the whole sensor", "640 x 480 + 8 + 16".
std::string describe_request(const RegionRequest& request);

// What a camera allows for a region, at its current binning.
struct RegionLimits {
    int width_max = 0;  // the whole sensor's frame
    int height_max = 0;
    int width_min = 1;
    int height_min = 1;
    int width_step = 1;  // widths are width_min + k * width_step
    int height_step = 1;
    int offset_x_step = 1;  // offsets are multiples of these
    int offset_y_step = 1;
};

// The region a request comes to on a camera with those limits: valid as asked, adjusted
// (centring moved to the camera's offset steps; what changed is listed) or invalid (why). An
// explicit size or position is never changed: a measurement is taken where it was asked for
// or not at all.
struct RegionChoice {
    enum class Validity { valid, adjusted, invalid };
    Validity validity = Validity::invalid;
    Region region;
    std::vector<std::string> adjustments;
    std::string problem;
};
RegionChoice choose_region(const RegionRequest& request, const RegionLimits& limits);
