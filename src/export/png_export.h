// Storing an image plane as a 16-bit grayscale PNG file.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "staged_files.h"
#include "stored_file.h"

class PngBlockDeflater;

// Packs the plane into 2 * image.size() bytes of big-endian 16-bit samples, in index order.
// Each sample is truncated toward zero and clamped to 0 ... 65535; NaN stores 0.
void pack_samples_be16(std::span<const double> image, std::uint8_t* out);

// Images of at most this many pixels (the classic 640 x 480 frame and smaller) are written by
// libpng's own row writer, byte for byte the file libpng makes with its defaults.
inline constexpr long long PNG_LIBPNG_ROWS_MAX_PIXELS = 640LL * 480;

// Writes 16-bit greyscale PNG files, keeping its threads and buffers from one file to the
// next (a series of frames of one size allocates nothing of its own after the first).
//
// Up to PNG_LIBPNG_ROWS_MAX_PIXELS the file is libpng's, row by row. A larger image is
// encoded on all threads: its rows in blocks, each row filtered with the filter libpng
// would choose for it, each block deflated with libpng's zlib settings and primed with the
// 32 KiB before it, the blocks one zlib stream in IDAT chunks, IHDR and IEND as libpng
// writes them. The samples decode the same; the bytes of the file differ from libpng's and
// its size is within a fraction of a percent of it.
class PngEncoder {
  public:
    // threads: how many deflate at once; 0 for every core
    // (std::thread::hardware_concurrency), 1 for libpng's own single-threaded writer at any
    // size. The threads start with the first image that needs them.
    explicit PngEncoder(unsigned threads = 0);
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // Writes width x height packed samples (big-endian 16-bit, row-major) as a PNG file at
    // path, as write_png_file does.
    Stored write(const char* path, const std::uint8_t* packed, int width, int height,
                 int compression = -1, StagedFiles* staging = nullptr);

  private:
    unsigned threads_;
    std::unique_ptr<PngBlockDeflater> blocks_;
};

// Writes width x height packed samples (big-endian 16-bit, row-major) as a PNG file at path
// (see output_file.h) through a PngEncoder of every core: a file is moved over its
// destination only once complete, so an earlier file of that name survives any failure. A
// failure is reported with libpng's stage ("[write_png_file] Error during writing bytes")
// and the system's reason; abandoned when the output commit guard said so before the move,
// or while the file was opened or written in place (a FIFO and a signal): nothing of it is
// left. With `staging` the complete file is handed to it instead of being moved into place.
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
