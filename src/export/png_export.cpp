#include "png_export.h"

#include <png.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output_file.h"

namespace {

constexpr std::size_t ROW_BYTES = std::size_t{IMAGE_WIDTH} * 2;

// Everything between png_create_write_struct and png_destroy_write_struct lives in this
// one function. libpng reports errors by longjmp back to the setjmp below, so this frame
// holds plain data only: no object with a non-trivial destructor may live in it. The
// stage marker changes after setjmp and is therefore volatile.
// Returns nullptr once the PNG stream is written, else the message of the failed stage.
const char* write_png_stream(std::FILE* file, png_bytepp rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return "[write_png_file] png_create_write_struct failed";
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return "[write_png_file] png_create_info_struct failed";
    }

    const char* volatile stage = "[write_png_file] Error during init_io";
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return stage;
    }
    png_init_io(png, file);

    stage = "[write_png_file] Error during writing header";
    png_set_IHDR(png, info, IMAGE_WIDTH, IMAGE_HEIGHT, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);

    stage = "[write_png_file] Error during writing bytes";
    png_write_image(png, rows);

    stage = "[write_png_file] Error during end of write";
    png_write_end(png, nullptr);

    png_destroy_write_struct(&png, &info);
    return nullptr;
}

}  // namespace

void fatal_error(const char* format, ...) {
    // abort() discards stdio buffers: keep what was already printed.
    std::fflush(stdout);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

void write_png_file(const char* path, const std::uint8_t* packed) {
    png_bytep rows[IMAGE_HEIGHT];
    for (int r = 0; r < IMAGE_HEIGHT; ++r) {
        // libpng takes non-const rows but only reads them when writing.
        rows[r] = const_cast<png_bytep>(packed + static_cast<std::size_t>(r) * ROW_BYTES);
    }

    char temp_path[OUTPUT_PATH_MAX];
    std::FILE* file = open_temporary_beside(path, temp_path);
    if (file == nullptr)
        fatal_error("[write_png_file] File %s could not be opened for writing", path);

    const char* failure = write_png_stream(file, rows);
    if (failure != nullptr) {
        discard_temporary(file, temp_path);
        fatal_error("%s", failure);
    }
    if (finish_temporary(file) != 0) {
        discard_temporary(nullptr, temp_path);
        fatal_error("[write_png_file] Error during closing of %s", path);
    }
    if (replace_with_temporary(temp_path, path) != 0) {
        discard_temporary(nullptr, temp_path);
        fatal_error("[write_png_file] File %s could not be replaced", path);
    }
}

void save_image_png(const image_plane& image, const char* path) {
    // One call at a time: the tool is single-threaded and the buffer is too large for
    // a call stack.
    static std::uint8_t packed[FRAME_BYTES];
    pack_samples_be16(image, packed);
    write_png_file(path, packed);
}
