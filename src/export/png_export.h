// Storing an image plane as a 640 x 480, 16-bit grayscale PNG file.
#pragma once

#include <cstdint>

#include "image_plane.h"

// Packs the plane into FRAME_BYTES bytes of big-endian 16-bit samples, in index order.
// Each sample is truncated toward zero and clamped to 0 ... 65535; NaN stores 0.
void pack_samples_be16(const image_plane& image, std::uint8_t* out);

// Writes FRAME_BYTES packed bytes as a PNG file at path (see output_file.h): a file is
// moved over its destination only once complete, so an earlier file of that name survives
// any failure. Does not return on failure: the stage's message and the system's reason go
// to standard error and the process aborts. Returns false when the output commit guard
// abandoned the file before the move, or while it was opened or written in place (a FIFO
// and a signal): nothing of it is left; true once it is stored.
// compression: zlib's level 0 ... 9, or -1 for libpng's default.
bool write_png_file(const char* path, const std::uint8_t* packed, int compression = -1);

// Packs the plane and writes it to path, as write_png_file.
bool save_image_png(const image_plane& image, const char* path);

// Flushes standard output, writes the formatted message and a newline to standard
// error, then aborts.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
