// Monochrome GenICam pixel formats (the Pixel Format Naming Convention's codes and layouts)
// and their conversion to the frames the core takes: big-endian 16-bit samples holding the
// camera's values unscaled.
#pragma once

#include <cstddef>
#include <cstdint>

enum class Packing {
    byte,         // one byte a sample
    word,         // one little-endian 16-bit word a sample, the value in its low bits
    lsb_packed,   // "p" formats: samples packed without gaps, least significant bit first
    gige_packed,  // GigE Vision "Packed": two samples in three bytes, high bits whole
};

struct PixelFormat {
    const char* name;    // the GenICam PixelFormat entry
    std::uint32_t code;  // its PFNC value
    int bits;            // bits a sample carries
    Packing packing;
};

// The monochrome formats, deepest first: the order in which a camera's formats are chosen.
inline constexpr PixelFormat MONO_FORMATS[] = {
    {"Mono16", 0x01100007u, 16, Packing::word},
    {"Mono14", 0x01100025u, 14, Packing::word},
    {"Mono12", 0x01100005u, 12, Packing::word},
    {"Mono12p", 0x010C0047u, 12, Packing::lsb_packed},
    {"Mono12Packed", 0x010C0006u, 12, Packing::gige_packed},
    {"Mono10", 0x01100003u, 10, Packing::word},
    {"Mono10p", 0x010A0046u, 10, Packing::lsb_packed},
    {"Mono10Packed", 0x010C0004u, 10, Packing::gige_packed},
    {"Mono8", 0x01080001u, 8, Packing::byte},
};

// The monochrome format with that PFNC value; nullptr for any other.
const PixelFormat* find_mono_format(std::uint32_t code);

// The bytes `pixels` samples take in the format (a partial byte counted whole).
std::size_t packed_bytes(const PixelFormat& format, std::size_t pixels);

// Writes `pixels` samples read from `packed` to `be16` as big-endian 16-bit words.
// `packed` holds at least packed_bytes(format, pixels) bytes.
void unpack_to_be16(const PixelFormat& format, const std::uint8_t* packed, std::size_t pixels,
                    std::uint8_t* be16);

// The bits a sample needs to hold `max_value` (1 for 0 and 1, 12 for 4095).
int bits_for(std::uint64_t max_value);
