#include "pixel_format.h"

namespace {

inline void store_be16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace

const PixelFormat* find_mono_format(std::uint32_t code) {
    for (const PixelFormat& format : MONO_FORMATS) {
        if (format.code == code) return &format;
    }
    return nullptr;
}

std::size_t packed_bytes(const PixelFormat& format, std::size_t pixels) {
    switch (format.packing) {
        case Packing::byte:
            return pixels;
        case Packing::word:
            return 2 * pixels;
        case Packing::gige_packed:
            return (3 * pixels + 1) / 2;
        case Packing::lsb_packed:
            break;
    }
    return (pixels * static_cast<std::size_t>(format.bits) + 7) / 8;
}

void unpack_to_be16(const PixelFormat& format, const std::uint8_t* packed, std::size_t pixels,
                    std::uint8_t* be16) {
    switch (format.packing) {
        case Packing::byte:
            for (std::size_t k = 0; k < pixels; ++k) store_be16(be16 + 2 * k, packed[k]);
            return;
        case Packing::word: {
            // The bits above the sample are padding: a camera that sets them does not make
            // the sample larger than its depth.
            const unsigned mask = (1u << format.bits) - 1;
            for (std::size_t k = 0; k < pixels; ++k) {
                store_be16(be16 + 2 * k, (unsigned{packed[2 * k + 1]} << 8 | packed[2 * k]) & mask);
            }
            return;
        }
        case Packing::gige_packed: {
            // Bytes 0 and 2 hold the high bits of the first and second sample; byte 1 their
            // low bits, the first sample's from bit 0 and the second's from bit 4.
            const int low = format.bits - 8;
            const unsigned mask = (1u << low) - 1;
            for (std::size_t k = 0; k < pixels; ++k) {
                const std::uint8_t* group = packed + 3 * (k / 2);
                const unsigned high = k % 2 == 0 ? group[0] : group[2];
                const unsigned lows = k % 2 == 0 ? group[1] : group[1] >> 4;
                store_be16(be16 + 2 * k, (high << low) | (lows & mask));
            }
            return;
        }
        case Packing::lsb_packed: {
            // Sample k starts at bit k * bits of the stream, byte 0's bit 0 first.
            const auto bits = static_cast<std::size_t>(format.bits);
            const unsigned mask = (1u << bits) - 1;
            for (std::size_t k = 0; k < pixels; ++k) {
                const std::size_t first = k * bits;
                const std::uint8_t* p = packed + first / 8;
                // A sample of up to 16 bits spans at most three bytes; only the bytes it
                // occupies are read.
                const std::size_t last = (first + bits - 1) / 8;
                unsigned window = p[0];
                if (last > first / 8) window |= unsigned{p[1]} << 8;
                if (last > first / 8 + 1) window |= unsigned{p[2]} << 16;
                store_be16(be16 + 2 * k, (window >> (first % 8)) & mask);
            }
            return;
        }
    }
}

int bits_for(std::uint64_t max_value) {
    int bits = 1;
    while (bits < 64 && (max_value >> bits) != 0) ++bits;
    return bits;
}
