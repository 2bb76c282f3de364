// check_png FILE: decodes a PNG with an independent decoder and prints its header, chunk
// list and sample range, e.g. "640 480 16 0 0 IHDR,IDAT,IEND 65520 65520". Exit 1 when it
// cannot be decoded.
#include <algorithm>
#include <cstdio>
#include <exception>

#include "png_reader.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: check_png FILE\n");
        return 2;
    }
    try {
        const DecodedPng png = read_png(argv[1]);
        std::string chunks;
        for (const auto& c : png.chunks) chunks += (chunks.empty() ? "" : ",") + c;
        const auto [min, max] = std::minmax_element(png.samples.begin(), png.samples.end());
        std::printf("%u %u %d %d %d %s %d %d\n", png.width, png.height, png.bit_depth,
                    png.color_type, png.interlace_method, chunks.c_str(),
                    png.samples.empty() ? -1 : *min, png.samples.empty() ? -1 : *max);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "check_png: %s\n", e.what());
        return 1;
    }
}
