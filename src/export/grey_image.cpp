#include "grey_image.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "measurement_libraries.h"

namespace {

// libpng's messages stay quiet: the reader reports the failure itself.
void png_failed(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void png_warned(png_structp, png_const_charp) {}

// What a PNG holds, read in a frame of plain data only: libpng's error recovery is a
// longjmp back to here. Returns nullptr, or what is wrong.
const char* read_png_stream(std::FILE* file, int width, int height, std::uint16_t* samples) {
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
    if (png == nullptr) return "libpng could not start";
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return "libpng could not start";
    }
    const char* volatile problem = "is not a readable PNG file";
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return problem;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int colour = png_get_color_type(png, info);
    if (colour != PNG_COLOR_TYPE_GRAY || (depth != 8 && depth != 16)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return "is not an 8 or 16-bit greyscale PNG";
    }
    if (w != static_cast<png_uint_32>(width) || h != static_cast<png_uint_32>(height)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return "is not of the dataset's width and height";
    }
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
        png_destroy_read_struct(&png, &info, nullptr);
        return "is interlaced, which is not read";
    }
    if (depth == 16) {
        // Rows straight into the samples, each in this machine's byte order.
        const std::uint16_t probe = 1;
        std::uint8_t first;
        std::memcpy(&first, &probe, 1);
        if (first == 1) png_set_swap(png);
        for (int r = 0; r < height; ++r) {
            png_read_row(png, reinterpret_cast<png_bytep>(samples + std::size_t(r) * width),
                         nullptr);
        }
    } else {
        // Each 8-bit row into the upper half of its own 16-bit row, then widened in place
        // front to back: every byte is read before the widening reaches it.
        for (int r = 0; r < height; ++r) {
            std::uint16_t* row = samples + std::size_t(r) * width;
            auto* bytes = reinterpret_cast<png_bytep>(row) + width;
            png_read_row(png, bytes, nullptr);
            for (int c = 0; c < width; ++c) row[c] = bytes[c];
        }
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return nullptr;
}

bool read_png(const char* path, int width, int height, std::uint16_t* samples, std::string& error) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        error = std::string("cannot be opened: ") + std::strerror(errno);
        return false;
    }
    const char* problem = read_png_stream(file, width, height, samples);
    std::fclose(file);
    if (problem != nullptr) error = problem;
    return problem == nullptr;
}

#ifdef CAMAVG_HAVE_TIFF
void tiff_quiet(const char*, const char*, va_list) {}

bool read_tiff(const char* path, int width, int height, std::uint16_t* samples,
               std::string& error) {
    const TiffLibrary* library = tiff_library(error);
    if (library == nullptr) return false;
    const TiffLibrary& T = *library;
    // libtiff's handlers are process-wide: set once, for every reader.
    static std::once_flag quiet;
    std::call_once(quiet, [&T] {
        T.TIFFSetErrorHandler(tiff_quiet);
        T.TIFFSetWarningHandler(tiff_quiet);
    });
    TIFF* tif = T.TIFFOpen(path, "r");
    if (tif == nullptr) {
        error = "cannot be read as TIFF";
        return false;
    }
    std::uint32_t w = 0, h = 0;
    std::uint16_t bits = 0, format = SAMPLEFORMAT_UINT, spp = 1, planar = PLANARCONFIG_CONTIG;
    T.TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    T.TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    T.TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    T.TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    T.TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    T.TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    bool ok = false;
    std::uint32_t tile_width = 0;
    if (spp != 1 || format != SAMPLEFORMAT_UINT || (bits != 8 && bits != 16)) {
        error = "is not an 8 or 16-bit unsigned greyscale TIFF";
    } else if (w != static_cast<std::uint32_t>(width) || h != static_cast<std::uint32_t>(height)) {
        error = "is not of the dataset's width and height";
    } else if (T.TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width) && tile_width != 0) {
        error = "is tiled, which is not read";
    } else {
        ok = true;
        for (int r = 0; r < height && ok; ++r) {
            std::uint16_t* row = samples + std::size_t(r) * width;
            if (bits == 16) {
                ok = T.TIFFReadScanline(tif, row, static_cast<std::uint32_t>(r), 0) == 1;
            } else {
                auto* bytes = reinterpret_cast<std::uint8_t*>(row) + width;
                ok = T.TIFFReadScanline(tif, bytes, static_cast<std::uint32_t>(r), 0) == 1;
                for (int c = 0; ok && c < width; ++c) row[c] = bytes[c];
            }
        }
        if (!ok) error = "cannot be read: its samples are damaged";
    }
    T.TIFFClose(tif);
    return ok;
}
#endif

bool ends_with(std::string_view text, std::string_view end) {
    if (text.size() < end.size()) return false;
    for (std::size_t k = 0; k < end.size(); ++k) {
        char c = text[text.size() - end.size() + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != end[k]) return false;
    }
    return true;
}

}  // namespace

bool read_grey_image(const char* path, int width, int height, std::uint16_t* samples,
                     std::string& error) {
    if (ends_with(path, ".png")) return read_png(path, width, height, samples, error);
    if (ends_with(path, ".tif") || ends_with(path, ".tiff")) {
#ifdef CAMAVG_HAVE_TIFF
        return read_tiff(path, width, height, samples, error);
#else
        error = "is a TIFF file, and this build reads none";
        return false;
#endif
    }
    error = "is neither PNG (.png) nor TIFF (.tif, .tiff)";
    return false;
}
