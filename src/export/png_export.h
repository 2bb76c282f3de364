// Storing an image plane as a 16-bit grayscale PNG file.
#pragma once

#include <cstdint>
#include <span>

#include "staged_files.h"
#include "stored_file.h"

// Packs the plane into 2 * image.size() bytes of big-endian 16-bit samples, in index order.
// Each sample is truncated toward zero and clamped to 0 ... 65535; NaN stores 0.
void pack_samples_be16(std::span<const double> image, std::uint8_t* out);

// Writes width x height packed samples (big-endian 16-bit, row-major) as a PNG file at path
// (see output_file.h): a file is moved over its destination only once complete, so an
// earlier file of that name survives any failure. A failure is reported with libpng's stage
// ("[write_png_file] Error during writing bytes") and the system's reason; abandoned when the
// output commit guard said so before the move, or while the file was opened or written in
// place (a FIFO and a signal): nothing of it is left. With `staging` the complete file is
// handed to it instead of being moved into place.
// compression: zlib's level 0 ... 9, or -1 for libpng's default.
Stored write_png_file(const char* path, const std::uint8_t* packed, int width, int height,
                      int compression = -1, StagedFiles* staging = nullptr);

// Packs the plane and writes it to path, as write_png_file; a failure ends the process
// (abort_after_failed_write). false when the commit guard abandoned the file.
bool save_image_png(std::span<const double> image, int width, int height, const char* path,
                    StagedFiles* staging = nullptr);

// Flushes standard output, writes the formatted message and a newline to standard
// error, then aborts.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
