#include "grey_image.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

#include "measurement_libraries.h"

namespace {

// Opens a regular file for reading; nullptr with the reason otherwise. A FIFO or device named
// as an image is refused without waiting on it.
std::FILE* open_regular(const char* path, std::string& error) {
#ifdef _WIN32
    struct stat info;
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        error = "is not a regular file";
        return nullptr;
    }
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) error = std::string("cannot be opened: ") + std::strerror(errno);
    return file;
#else
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::string("cannot be opened: ") + std::strerror(errno);
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "is not a regular file";
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        error = std::string("cannot be opened: ") + std::strerror(errno);
        close(fd);
    }
    return file;
#endif
}

// libpng's messages stay quiet: the reader reports the failure itself.
void png_failed(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void png_warned(png_structp, png_const_charp) {}

// A PNG being read: plain data only, for the functions with libpng's recovery point.
struct PngRead {
    std::FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    int depth = 0;
    int significant = 0;
};

// Reads the header and checks it, in a frame of plain data only: libpng's error recovery is
// a longjmp back to here. Returns nullptr, or what is wrong.
const char* read_png_header(PngRead* r, int width, int height) {
    r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_warned);
    if (r->png == nullptr) return "libpng could not start";
    r->info = png_create_info_struct(r->png);
    if (r->info == nullptr) return "libpng could not start";
    if (setjmp(png_jmpbuf(r->png))) return "is not a readable PNG file";
    png_init_io(r->png, r->file);
    png_read_info(r->png, r->info);
    const png_uint_32 w = png_get_image_width(r->png, r->info);
    const png_uint_32 h = png_get_image_height(r->png, r->info);
    r->depth = png_get_bit_depth(r->png, r->info);
    const int colour = png_get_color_type(r->png, r->info);
    if (colour != PNG_COLOR_TYPE_GRAY || (r->depth != 8 && r->depth != 16))
        return "is not an 8 or 16-bit greyscale PNG";
    if (w != static_cast<png_uint_32>(width) || h != static_cast<png_uint_32>(height))
        return "is not of the dataset's width and height";
    if (png_get_interlace_type(r->png, r->info) != PNG_INTERLACE_NONE)
        return "is interlaced, which is not read";
    png_color_8p significant = nullptr;
    if (png_get_sBIT(r->png, r->info, &significant) != 0 && significant != nullptr)
        r->significant = significant->gray;
    return nullptr;
}

// Reads the samples after the header, with the same recovery.
const char* read_png_samples(PngRead* r, int width, int height, std::uint16_t* samples) {
    if (setjmp(png_jmpbuf(r->png))) return "is not a readable PNG file";
    if (r->depth == 16) {
        // Rows straight into the samples, each in this machine's byte order.
        const std::uint16_t probe = 1;
        std::uint8_t first;
        std::memcpy(&first, &probe, 1);
        if (first == 1) png_set_swap(r->png);
        for (int row = 0; row < height; ++row) {
            png_read_row(r->png, reinterpret_cast<png_bytep>(samples + std::size_t(row) * width),
                         nullptr);
        }
    } else {
        // Each 8-bit row into the upper half of its own 16-bit row, then widened in place
        // front to back: every byte is read before the widening reaches it.
        for (int row = 0; row < height; ++row) {
            std::uint16_t* line = samples + std::size_t(row) * width;
            auto* bytes = reinterpret_cast<png_bytep>(line) + width;
            png_read_row(r->png, bytes, nullptr);
            for (int c = 0; c < width; ++c) line[c] = bytes[c];
        }
    }
    png_read_end(r->png, nullptr);
    return nullptr;
}

// Reads a PNG; `into` receives a buffer for the samples once the header has been checked.
template <typename Buffer>
bool read_png(const char* path, int width, int height, Buffer into, GreyImageInfo& out,
              std::string& error) {
    PngRead r;
    r.file = open_regular(path, error);
    if (r.file == nullptr) return false;
    const char* problem = read_png_header(&r, width, height);
    if (problem == nullptr) {
        out.stored_bits = r.depth;
        out.significant_bits = r.significant;
        std::uint16_t* samples = into();
        problem = samples == nullptr ? "cannot be read: out of memory"
                                     : read_png_samples(&r, width, height, samples);
    }
    png_destroy_read_struct(&r.png, &r.info, nullptr);
    std::fclose(r.file);
    if (problem != nullptr) error = problem;
    return problem == nullptr;
}

#ifdef CAMAVG_HAVE_TIFF
void tiff_quiet(const char*, const char*, va_list) {}

template <typename Buffer>
bool read_tiff(const char* path, int width, int height, Buffer into, GreyImageInfo& out,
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
    // Regular files only: TIFFOpen would wait on a FIFO.
    if (std::FILE* probe = open_regular(path, error)) {
        std::fclose(probe);
    } else {
        return false;
    }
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
    } else if (std::uint16_t* samples = into(); samples == nullptr) {
        error = "cannot be read: out of memory";
    } else {
        out.stored_bits = bits;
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

template <typename Buffer>
bool read_any(const char* path, int width, int height, Buffer into, GreyImageInfo& info,
              std::string& error) {
    info = GreyImageInfo{};
    if (ends_with(path, ".png")) return read_png(path, width, height, into, info, error);
    if (ends_with(path, ".tif") || ends_with(path, ".tiff")) {
#ifdef CAMAVG_HAVE_TIFF
        return read_tiff(path, width, height, into, info, error);
#else
        error = "is a TIFF file, and this build reads none";
        return false;
#endif
    }
    error = "is neither PNG (.png) nor TIFF (.tif, .tiff)";
    return false;
}

}  // namespace

bool read_grey_image(const char* path, int width, int height, std::uint16_t* samples,
                     std::string& error) {
    GreyImageInfo info;
    return read_any(
        path, width, height, [samples] { return samples; }, info, error);
}

bool read_grey_image(const char* path, int width, int height, std::vector<std::uint16_t>& samples,
                     GreyImageInfo& info, std::string& error) {
    return read_any(
        path, width, height,
        [&samples, width, height]() -> std::uint16_t* {
            try {
                samples.resize(std::size_t(width) * std::size_t(height));
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            return samples.data();
        },
        info, error);
}
