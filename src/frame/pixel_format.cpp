#include "pixel_format.h"

#include <cstring>

#include "frame_view.h"

namespace {

inline void store_be16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Monochrome first, then raw Bayer; deepest first within each.
constexpr PixelFormat FORMATS[] = {
    {"Mono16", 0x01100007u, 16, Packing::word, Cfa::none},
    {"Mono14", 0x01100025u, 14, Packing::word, Cfa::none},
    {"Mono12", 0x01100005u, 12, Packing::word, Cfa::none},
    {"Mono12p", 0x010C0047u, 12, Packing::lsb_packed, Cfa::none},
    {"Mono12Packed", 0x010C0006u, 12, Packing::gige_packed, Cfa::none},
    {"Mono10", 0x01100003u, 10, Packing::word, Cfa::none},
    {"Mono10p", 0x010A0046u, 10, Packing::lsb_packed, Cfa::none},
    {"Mono10Packed", 0x010C0004u, 10, Packing::gige_packed, Cfa::none},
    {"Mono8", 0x01080001u, 8, Packing::byte, Cfa::none},
    {"BayerRG16", 0x0110002Fu, 16, Packing::word, Cfa::rggb},
    {"BayerGB16", 0x01100030u, 16, Packing::word, Cfa::gbrg},
    {"BayerGR16", 0x0110002Eu, 16, Packing::word, Cfa::grbg},
    {"BayerBG16", 0x01100031u, 16, Packing::word, Cfa::bggr},
    {"BayerRG12", 0x01100011u, 12, Packing::word, Cfa::rggb},
    {"BayerGB12", 0x01100012u, 12, Packing::word, Cfa::gbrg},
    {"BayerGR12", 0x01100010u, 12, Packing::word, Cfa::grbg},
    {"BayerBG12", 0x01100013u, 12, Packing::word, Cfa::bggr},
    {"BayerRG12p", 0x010C0059u, 12, Packing::lsb_packed, Cfa::rggb},
    {"BayerGB12p", 0x010C0055u, 12, Packing::lsb_packed, Cfa::gbrg},
    {"BayerGR12p", 0x010C0057u, 12, Packing::lsb_packed, Cfa::grbg},
    {"BayerBG12p", 0x010C0053u, 12, Packing::lsb_packed, Cfa::bggr},
    {"BayerRG12Packed", 0x010C002Bu, 12, Packing::gige_packed, Cfa::rggb},
    {"BayerGB12Packed", 0x010C002Cu, 12, Packing::gige_packed, Cfa::gbrg},
    {"BayerGR12Packed", 0x010C002Au, 12, Packing::gige_packed, Cfa::grbg},
    {"BayerBG12Packed", 0x010C002Du, 12, Packing::gige_packed, Cfa::bggr},
    {"BayerRG10", 0x0110000Du, 10, Packing::word, Cfa::rggb},
    {"BayerGB10", 0x0110000Eu, 10, Packing::word, Cfa::gbrg},
    {"BayerGR10", 0x0110000Cu, 10, Packing::word, Cfa::grbg},
    {"BayerBG10", 0x0110000Fu, 10, Packing::word, Cfa::bggr},
    {"BayerRG10p", 0x010A0058u, 10, Packing::lsb_packed, Cfa::rggb},
    {"BayerGB10p", 0x010A0054u, 10, Packing::lsb_packed, Cfa::gbrg},
    {"BayerGR10p", 0x010A0056u, 10, Packing::lsb_packed, Cfa::grbg},
    {"BayerBG10p", 0x010A0052u, 10, Packing::lsb_packed, Cfa::bggr},
    {"BayerRG10Packed", 0x010C0027u, 10, Packing::gige_packed, Cfa::rggb},
    {"BayerGB10Packed", 0x010C0028u, 10, Packing::gige_packed, Cfa::gbrg},
    {"BayerGR10Packed", 0x010C0026u, 10, Packing::gige_packed, Cfa::grbg},
    {"BayerBG10Packed", 0x010C0029u, 10, Packing::gige_packed, Cfa::bggr},
    {"BayerRG8", 0x01080009u, 8, Packing::byte, Cfa::rggb},
    {"BayerGB8", 0x0108000Au, 8, Packing::byte, Cfa::gbrg},
    {"BayerGR8", 0x01080008u, 8, Packing::byte, Cfa::grbg},
    {"BayerBG8", 0x0108000Bu, 8, Packing::byte, Cfa::bggr},
};
constexpr std::size_t MONO_COUNT = 9;

}  // namespace

const char* cfa_name(Cfa cfa) {
    switch (cfa) {
        case Cfa::rggb:
            return "RGGB";
        case Cfa::gbrg:
            return "GBRG";
        case Cfa::grbg:
            return "GRBG";
        case Cfa::bggr:
            return "BGGR";
        case Cfa::none:
            break;
    }
    return "";
}

std::span<const PixelFormat> pixel_formats() {
    return FORMATS;
}

std::span<const PixelFormat> mono_formats() {
    return std::span<const PixelFormat>(FORMATS).first(MONO_COUNT);
}

const PixelFormat* find_pixel_format(std::uint32_t code) {
    for (const PixelFormat& format : FORMATS) {
        if (format.code == code) return &format;
    }
    return nullptr;
}

const PixelFormat* find_pixel_format(const char* name) {
    for (const PixelFormat& format : FORMATS) {
        if (std::strcmp(format.name, name) == 0) return &format;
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
    unpack_samples_to_be16(format, packed, 0, pixels, be16);
}

void unpack_samples_to_be16(const PixelFormat& format, const std::uint8_t* packed,
                            std::size_t first, std::size_t count, std::uint8_t* be16) {
    const std::size_t end = first + count;
    switch (format.packing) {
        case Packing::byte:
            for (std::size_t k = first; k < end; ++k) store_be16(be16 + 2 * (k - first), packed[k]);
            return;
        case Packing::word: {
            // The bits above the sample are padding: a camera that sets them does not make
            // the sample larger than its depth.
            const unsigned mask = (1u << format.bits) - 1;
            for (std::size_t k = first; k < end; ++k) {
                store_be16(be16 + 2 * (k - first),
                           (unsigned{packed[2 * k + 1]} << 8 | packed[2 * k]) & mask);
            }
            return;
        }
        case Packing::gige_packed: {
            // Bytes 0 and 2 hold the high bits of the first and second sample; byte 1 their
            // low bits, the first sample's from bit 0 and the second's from bit 4.
            const int low = format.bits - 8;
            const unsigned mask = (1u << low) - 1;
            for (std::size_t k = first; k < end; ++k) {
                const std::uint8_t* group = packed + 3 * (k / 2);
                const unsigned high = k % 2 == 0 ? group[0] : group[2];
                const unsigned lows = k % 2 == 0 ? group[1] : group[1] >> 4;
                store_be16(be16 + 2 * (k - first), (high << low) | (lows & mask));
            }
            return;
        }
        case Packing::lsb_packed: {
            // Sample k starts at bit k * bits of the stream, byte 0's bit 0 first.
            const auto bits = static_cast<std::size_t>(format.bits);
            const unsigned mask = (1u << bits) - 1;
            for (std::size_t k = first; k < end; ++k) {
                const std::size_t start = k * bits;
                const std::uint8_t* p = packed + start / 8;
                // A sample of up to 16 bits spans at most three bytes; only the bytes it
                // occupies are read.
                const std::size_t last = (start + bits - 1) / 8;
                unsigned window = p[0];
                if (last > start / 8) window |= unsigned{p[1]} << 8;
                if (last > start / 8 + 1) window |= unsigned{p[2]} << 16;
                store_be16(be16 + 2 * (k - first), (window >> (start % 8)) & mask);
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

void frame_to_be16(const FrameView& frame, std::uint8_t* out) {
    if (frame.format == nullptr) {
        std::memcpy(out, frame.data, frame.bytes());
    } else {
        unpack_to_be16(*frame.format, frame.data, frame.pixels(), out);
    }
}
