#include "png_export.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "output_file.h"
#include "png_blocks.h"

namespace {

// libpng's output, through output_file.h; a failed write ends in png_error (the reason in
// out->error).
void write_data(png_structp png, png_bytep data, png_size_t size) {
    if (!write_output(static_cast<OutputFile*>(png_get_io_ptr(png)), data, size)) {
        png_error(png, "write failed");
    }
}

void flush_data(png_structp) {}

// Creates the write structures and writes the signature and IHDR, at zlib's `compression`
// level for libpng's own image data (-1: its default); on failure they are destroyed and the
// stage's message returned. libpng reports errors by longjmp back to the setjmp below, so
// this frame, like every one here with a setjmp, holds plain data only: no object with a
// non-trivial destructor may live in it. The stage marker changes after setjmp and is
// therefore volatile.
const char* begin_png_stream(OutputFile* out, int width, int height, int compression,
                             png_structp* png_out, png_infop* info_out) {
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
    *png_out = png;
    *info_out = info;
    return nullptr;
}

// libpng's own row writer, from png_create_write_struct to png_destroy_write_struct.
// Returns nullptr once the PNG stream is written, else the message of the failed stage.
const char* write_png_stream(OutputFile* out, const std::uint8_t* packed, int width, int height,
                             int compression) {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const char* failure = begin_png_stream(out, width, height, compression, &png, &info);
    if (failure != nullptr) return failure;

    const char* volatile stage = "[write_png_file] Error during writing bytes";
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return stage;
    }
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

// The image data deflated in blocks goes through libpng in three steps, each a function of
// its own with its own setjmp: the signature and IHDR (begin_png_stream, above), each IDAT
// chunk, IEND. These frames hold plain data only; the threads, locks and buffers stay in the
// caller, which libpng's longjmp never crosses (it lands in whichever of these is running).

// One IDAT chunk: head (the zlib header, or nothing), a block's deflated bytes, tail (the
// Adler-32 trailer, or nothing).
const char* write_idat(png_structp png, const std::uint8_t* head, std::size_t head_size,
                       const std::uint8_t* data, std::size_t size, const std::uint8_t* tail,
                       std::size_t tail_size) {
    if (setjmp(png_jmpbuf(png))) return "[write_png_file] Error during writing bytes";
    static const png_byte idat[5] = "IDAT";
    png_write_chunk_start(png, idat, static_cast<png_uint_32>(head_size + size + tail_size));
    png_write_chunk_data(png, head, head_size);
    png_write_chunk_data(png, data, size);
    png_write_chunk_data(png, tail, tail_size);
    png_write_chunk_end(png);
    return nullptr;
}

// IEND, as png_write_end writes it for a file with nothing after its image data.
const char* end_png_stream(png_structp png) {
    if (setjmp(png_jmpbuf(png))) return "[write_png_file] Error during end of write";
    static const png_byte iend[5] = "IEND";
    png_write_chunk(png, iend, nullptr, 0);
    return nullptr;
}

// Whether an image is deflated in blocks: larger than the classic frame, and within
// libpng's limits of a million rows and columns (beyond them libpng's own writer refuses
// the header with its message).
bool written_in_blocks(int width, int height, unsigned threads) {
    return threads > 1 && width > 0 && height > 0 && width <= 1000000 && height <= 1000000 &&
           static_cast<long long>(width) * height > PNG_LIBPNG_ROWS_MAX_PIXELS;
}

// The PNG stream with its image data from the deflater's blocks, written as they come.
const char* write_png_blocks(OutputFile* out, PngBlockDeflater& blocks, const std::uint8_t* packed,
                             int width, int height) {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const char* failure = begin_png_stream(out, width, height, -1, &png, &info);
    if (failure != nullptr) return failure;
    blocks.start(packed);
    std::uint8_t header[2];
    std::uint8_t trailer[4];
    blocks.header(header);
    const int count = blocks.blocks();
    for (int k = 0; k < count && failure == nullptr; ++k) {
        PngBlockDeflater::Block block{};
        if (!blocks.wait(k, block)) {
            failure = "[write_png_file] Error during writing bytes";
            break;
        }
        const bool last = k + 1 == count;
        if (last) {
            blocks.release(k);  // the trailer takes in the last block's checksum
            blocks.trailer(trailer);
        }
        failure =
            write_idat(png, header, k == 0 ? 2 : 0, block.data, block.size, trailer, last ? 4 : 0);
        if (!last) blocks.release(k);
    }
    blocks.finish();
    if (failure == nullptr) failure = end_png_stream(png);
    png_destroy_write_struct(&png, &info);
    return failure;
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

PngEncoder::PngEncoder(unsigned threads)
    : threads_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())) {}

PngEncoder::~PngEncoder() = default;

Stored PngEncoder::write(const char* path, const std::uint8_t* packed, int width, int height,
                         int compression, StagedFiles* staging) {
    // The blocks' buffers and threads are made before anything is opened; where no thread
    // can be started the file is libpng's own, as on one core.
    bool in_blocks = written_in_blocks(width, height, threads_);
    if (in_blocks) {
        try {
            if (!blocks_) blocks_ = std::make_unique<PngBlockDeflater>(threads_);
            blocks_->prepare(width, height, compression);
        } catch (const std::bad_alloc&) {
            return Stored::failure("[write_png_file] Error during writing bytes", ENOMEM);
        } catch (const std::system_error&) {
            in_blocks = false;
        }
    }
    OutputFile out;
    const Stored abandoned{Stored::Outcome::abandoned, "", 0};
    if (!open_output(path, &out)) {
        if (out.error == 0) return abandoned;  // while the open waited
        return write_failed(out, out.error,
                            "[write_png_file] File %s could not be opened for writing", path);
    }
    errno = 0;
    const char* failure = in_blocks ? write_png_blocks(&out, *blocks_, packed, width, height)
                                    : write_png_stream(&out, packed, width, height, compression);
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

Stored write_png_file(const char* path, const std::uint8_t* packed, int width, int height,
                      int compression, StagedFiles* staging) {
    PngEncoder encoder;
    return encoder.write(path, packed, width, height, compression, staging);
}

bool save_image_png(std::span<const double> image, int width, int height, const char* path,
                    StagedFiles* staging) {
    std::vector<std::uint8_t> packed(2 * image.size());
    pack_samples_be16(image, packed.data());
    const Stored stored = write_png_file(path, packed.data(), width, height, -1, staging);
    if (stored.failed()) abort_after_failed_write(stored);
    return stored.stored();
}
