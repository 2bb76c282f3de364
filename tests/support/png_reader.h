// Reading a PNG file back with an independent decoder (libspng), for checking what the
// exporter wrote.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct DecodedPng {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bit_depth = 0;
    int color_type = 0;
    int compression_method = 0;
    int filter_method = 0;
    int interlace_method = 0;
    std::vector<std::string> chunks;     // chunk types in file order, repeats collapsed
    std::vector<std::uint16_t> samples;  // row-major, row 0 first
};

// Decodes the file; throws std::runtime_error with the decoder's message on failure.
DecodedPng read_png(const std::filesystem::path& path);
