// Reading greyscale images made by other tools: PNG of 8 or 16 bits and, where libtiff is
// built in, uncompressed or compressed TIFF strips of 8 or 16-bit unsigned samples. The
// samples come back as they are stored: no gamma, no scaling, no shift.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the file's header said beside the size.
struct GreyImageInfo {
    int stored_bits = 0;       // 8 or 16: the samples' width in the file
    int significant_bits = 0;  // a PNG's sBIT chunk: how many of them carry data; 0: none
};

// Reads path into width x height samples, row-major; false with the reason otherwise (a
// size other than the one expected is an error). Safe to call from several threads at
// once, each with its own buffer.
bool read_grey_image(const char* path, int width, int height, std::uint16_t* samples,
                     std::string& error);

// The same into `samples`, which is sized only once the file's own header has shown the
// expected size: a file that is not of it costs no buffer.
bool read_grey_image(const char* path, int width, int height, std::vector<std::uint16_t>& samples,
                     GreyImageInfo& info, std::string& error);
