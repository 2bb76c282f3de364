#include "png_reader.h"

#include <spng.h>

#include <cstring>
#include <stdexcept>

#include "temp_dir.h"

namespace {

// Chunk types straight from the byte stream, so the test sees exactly what is stored.
std::vector<std::string> chunk_types(const std::string& data) {
    std::vector<std::string> types;
    std::size_t at = 8;
    while (at + 12 <= data.size()) {
        const auto byte = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
        };
        const std::uint32_t length =
            byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        std::string type = data.substr(at + 4, 4);
        if (types.empty() || types.back() != type) types.push_back(type);
        at += 12 + length;
    }
    return types;
}

}  // namespace

DecodedPng read_png(const std::filesystem::path& path) {
    const std::string data = read_file(path);
    DecodedPng png;
    png.chunks = chunk_types(data);

    spng_ctx* ctx = spng_ctx_new(0);
    auto check = [ctx](int rc) {
        if (rc != 0) {
            spng_ctx_free(ctx);
            throw std::runtime_error(std::string("libspng: ") + spng_strerror(rc));
        }
    };
    check(spng_set_png_buffer(ctx, data.data(), data.size()));
    spng_ihdr ihdr{};
    check(spng_get_ihdr(ctx, &ihdr));
    png.width = ihdr.width;
    png.height = ihdr.height;
    png.bit_depth = ihdr.bit_depth;
    png.color_type = ihdr.color_type;
    png.compression_method = ihdr.compression_method;
    png.filter_method = ihdr.filter_method;
    png.interlace_method = ihdr.interlace_method;

    // SPNG_FMT_PNG keeps the file's own format, with 16-bit samples in host byte order.
    std::size_t size = 0;
    check(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size));
    std::vector<unsigned char> raw(size);
    check(spng_decode_image(ctx, raw.data(), raw.size(), SPNG_FMT_PNG, 0));
    spng_ctx_free(ctx);

    if (png.bit_depth == 16 && png.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
        png.samples.resize(raw.size() / 2);
        std::memcpy(png.samples.data(), raw.data(), png.samples.size() * 2);
    }
    return png;
}
