// Reading greyscale images made by other tools: PNG of 8 or 16 bits and, where libtiff is
// built in, uncompressed or compressed TIFF strips of 8 or 16-bit unsigned samples. The
// samples come back as they are stored: no gamma, no scaling.
#pragma once

#include <cstdint>
#include <string>

// Reads path into width x height samples, row-major; false with the reason otherwise (a
// size other than the one expected is an error). Safe to call from several threads at
// once, each with its own buffer.
bool read_grey_image(const char* path, int width, int height, std::uint16_t* samples,
                     std::string& error);
