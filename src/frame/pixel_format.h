// GenICam pixel formats (the Pixel Format Naming Convention's codes and layouts) that camavg
// averages, monochrome and raw Bayer, and their conversion to the frames the core takes:
// big-endian 16-bit samples holding the camera's values unscaled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

enum class Packing {
    byte,         // one byte a sample
    word,         // one little-endian 16-bit word a sample, the value in its low bits
    lsb_packed,   // "p" formats: samples packed without gaps, least significant bit first
    gige_packed,  // GigE Vision "Packed": two samples in three bytes, high bits whole
};

// The colour filter over the sensor: none for a monochrome camera, else the colours of the
// top-left 2 x 2 pixels, row by row (RGGB: red, green / green, blue).
enum class Cfa { none, rggb, gbrg, grbg, bggr };

// "RGGB" and so on; "" for none.
const char* cfa_name(Cfa cfa);

struct PixelFormat {
    const char* name;    // the GenICam PixelFormat entry
    std::uint32_t code;  // its PFNC value
    int bits;            // bits a sample carries
    Packing packing;
    Cfa cfa;
};

// Every format camavg takes, in the order of preference: monochrome before raw Bayer, and
// within each the deepest first.
std::span<const PixelFormat> pixel_formats();

// The monochrome formats alone, deepest first.
std::span<const PixelFormat> mono_formats();

// The format with that PFNC value (or GenICam name); nullptr for any other.
const PixelFormat* find_pixel_format(std::uint32_t code);
const PixelFormat* find_pixel_format(const char* name);

// The bytes `pixels` samples take in the format (a partial byte counted whole).
std::size_t packed_bytes(const PixelFormat& format, std::size_t pixels);

// Writes `pixels` samples read from `packed` to `be16` as big-endian 16-bit words.
// `packed` holds at least packed_bytes(format, pixels) bytes.
void unpack_to_be16(const PixelFormat& format, const std::uint8_t* packed, std::size_t pixels,
                    std::uint8_t* be16);

// The same for `count` samples from sample number `first` of the packed stream (a row, say),
// which need not start on a whole byte.
void unpack_samples_to_be16(const PixelFormat& format, const std::uint8_t* packed,
                            std::size_t first, std::size_t count, std::uint8_t* be16);

// The bits a sample needs to hold `max_value` (1 for 0 and 1, 12 for 4095).
int bits_for(std::uint64_t max_value);
