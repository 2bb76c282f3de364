// Storing an image plane as a 640 x 480, 16-bit grayscale PNG file.
#pragma once

#include <cstdint>

#include "image_plane.h"

// Packs the plane into FRAME_BYTES bytes of big-endian 16-bit samples, in index order.
// Each sample is truncated toward zero and clamped to 0 ... 65535; NaN stores 0.
void pack_samples_be16(const image_plane& image, std::uint8_t* out);

// Writes FRAME_BYTES packed bytes as a PNG file at path. The file is written beside
// the destination under a temporary name and renamed over it only once complete, so
// an earlier file of that name survives any failure. Does not return on failure.
void write_png_file(const char* path, const std::uint8_t* packed);

// Packs the plane and writes it to path. Does not return on failure.
void save_image_png(const image_plane& image, const char* path);

// Flushes standard output, writes the formatted message and a newline to standard
// error, then aborts.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
