#include "png_export.h"

#include <png.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "output_file.h"

namespace {

// libpng's output, through output_file.h; a failed write ends in png_error (the reason in
// out->error).
void write_data(png_structp png, png_bytep data, png_size_t size) {
    if (!write_output(static_cast<OutputFile*>(png_get_io_ptr(png)), data, size)) {
        png_error(png, "write failed");
    }
}

void flush_data(png_structp) {}

// Everything between png_create_write_struct and png_destroy_write_struct lives in this
// one function. libpng reports errors by longjmp back to the setjmp below, so this frame
// holds plain data only: no object with a non-trivial destructor may live in it. The
// stage marker changes after setjmp and is therefore volatile.
// Returns nullptr once the PNG stream is written, else the message of the failed stage.
const char* write_png_stream(OutputFile* out, const std::uint8_t* packed, int width, int height,
                             int compression) {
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
    png_set_write_fn(png, out, write_data, flush_data);
    if (compression >= 0) png_set_compression_level(png, compression);

    stage = "[write_png_file] Error during writing header";
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 16,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);

    stage = "[write_png_file] Error during writing bytes";
    // Row by row from the packed samples; libpng takes non-const rows but only reads them.
    const std::size_t row_bytes = 2 * static_cast<std::size_t>(width);
    for (int r = 0; r < height; ++r) {
        png_write_row(png, const_cast<png_bytep>(packed + static_cast<std::size_t>(r) * row_bytes));
    }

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

void abort_after_failed_write(const Stored& failed) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", failed.message.c_str());
    if (failed.system_error != 0)
        std::fprintf(stderr, "camavg: %s\n", std::strerror(failed.system_error));
    std::fflush(stderr);
    std::abort();
}

namespace {

// The write failed: nothing of it stays; the message is the stage's, with the path where it
// takes one.
Stored write_failed(OutputFile& out, int error, const char* format, const char* path) {
    discard_output(&out);
    char message[OUTPUT_PATH_MAX + 128];
    std::snprintf(message, sizeof message, format, path);
    return Stored::failure(message, error);
}

}  // namespace

Stored write_png_file(const char* path, const std::uint8_t* packed, int width, int height,
                      int compression, StagedFiles* staging) {
    OutputFile out;
    const Stored abandoned{Stored::Outcome::abandoned, "", 0};
    if (!open_output(path, &out)) {
        if (out.error == 0) return abandoned;  // while the open waited
        return write_failed(out, out.error,
                            "[write_png_file] File %s could not be opened for writing", path);
    }
    errno = 0;
    const char* failure = write_png_stream(&out, packed, width, height, compression);
    if (failure != nullptr) {
        // A signal that cut a write into a FIFO short abandons the file, as at the commit.
        if (output_abandoned(&out)) {
            discard_output(&out);
            return abandoned;
        }
        return write_failed(out, out.error != 0 ? out.error : errno, "%s", failure);
    }
    if (!finish_output(&out)) {
        if (output_abandoned(&out)) {
            discard_output(&out);
            return abandoned;
        }
        return write_failed(out, out.error, "[write_png_file] Error during closing of %s", path);
    }
    if (staging != nullptr) {
        staging->add(out, path);
        return Stored{};
    }
    if (!commit_output(&out)) {
        if (out.error == 0) {  // abandoned before the move: nothing of it stays
            discard_output(&out);
            return abandoned;
        }
        return write_failed(out, out.error,
                            out.moved
                                ? "[write_png_file] File %s replaced its destination, but its "
                                  "folder could not be flushed to the disk"
                                : "[write_png_file] File %s could not be replaced",
                            path);
    }
    return Stored{};
}

bool save_image_png(std::span<const double> image, int width, int height, const char* path,
                    StagedFiles* staging) {
    std::vector<std::uint8_t> packed(2 * image.size());
    pack_samples_be16(image, packed.data());
    const Stored stored = write_png_file(path, packed.data(), width, height, -1, staging);
    if (stored.failed()) abort_after_failed_write(stored);
    return stored.stored();
}
